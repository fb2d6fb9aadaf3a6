// The kernel log, read through /dev/kmsg: the records logged while the
// checks ran, but those a check set aside as its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workload/system.hpp"

namespace guest {

// The kernel log from a point on.
class KernelLog {
 public:
  struct Record {
    std::uint64_t sequence;
    std::string caller;  // "T<pid>" for a task, "C<cpu>" outside any
    std::string text;
  };

  static std::vector<Record> records();
  // The records of an open /dev/kmsg from its position on.
  static std::vector<Record> records(const Fd& kmsg);
  // Leaves a record out of since_start(): one that a check provoked and
  // judged itself, such as the stack dump of an injected fault.
  static void set_aside(std::uint64_t sequence);

  // Remembers where the log ends now.
  KernelLog();
  // The records since then, but those set aside.
  std::vector<Record> since_start() const;
  // How many records between the start and the last of `since_start` the
  // log no longer held when they were read (the buffer overwrote them);
  // those set aside are not missing.
  std::uint64_t lost_before(const std::vector<Record>& since_start) const;
  // Fails if this process's main thread logged anything since the start
  // (see logged_by). On a kernel whose records name no caller, every
  // record counts, which the check's note says.
  void expect_nothing_logged_by_us(std::string_view during) const;

 private:
  std::uint64_t start_;
  bool callers_named_;
};

// The texts of the records that the task `us` ("T<pid>") may have logged:
// its own, and every record that names no caller, as none do on a kernel
// without CONFIG_PRINTK_CALLER. The one-time notices of loading an
// out-of-tree or an unsigned module are left out: the taint check judges
// what they stand for.
std::vector<std::string> logged_by(std::span<const KernelLog::Record> records, std::string_view us);

// The kernel log as it grows: each call to next() gives the records logged
// since the one before (or since construction).
class KernelLogTail {
 public:
  KernelLogTail();
  std::vector<KernelLog::Record> next() const;

 private:
  Fd kmsg_;
};

}  // namespace guest
