// Thin wrappers over the system calls the checks make. Failures throw, with
// the call and errno in the message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guest {

[[noreturn]] void fail_errno(const std::string& what);
// "EBUSY" for EBUSY, "no error" for 0.
std::string errno_name(int error);

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

Fd open_or_fail(std::string_view path, int flags);
// Reads from the current offset to end of file, `chunk` bytes per read.
std::string read_to_end(const Fd& fd, std::size_t chunk = 4096);
// One pread of `size` bytes from offset `at`: what it gave.
std::string pread_text(const Fd& fd, std::size_t size, off_t at);
std::string read_file(std::string_view path);
void write_file(std::string_view path, std::string_view text);
// The stat of `path`, or nothing if it does not exist.
std::optional<struct stat> stat_if_exists(std::string_view path);

// finit_module(2): 0 on success, else the errno it failed with.
int try_load_module(std::string_view path, std::string_view parameters = "");
void load_module(std::string_view path, std::string_view parameters = "");
// delete_module(2) without waiting: 0 on success, else the errno.
int try_unload_module(std::string_view name);
// How many lines of /proc/modules name `module`.
int loaded_copies(std::string_view module);

// The kernel log, read through /dev/kmsg.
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
  // Fails if this process's main thread logged anything since the start,
  // apart from the loader's one-time out-of-tree taint notice.
  void expect_nothing_logged_by_us(std::string_view during) const;

 private:
  std::uint64_t start_;
};

// Runs `body` in a forked child; rethrows its failure here, after `who`.
void run_in_child(std::string_view who, const std::function<void()>& body);

// The kernel log as it grows: each call to next() gives the records logged
// since the one before (or since construction).
class KernelLogTail {
 public:
  KernelLogTail();
  std::vector<KernelLog::Record> next() const;

 private:
  Fd kmsg_;
};

// Runs `body` in a forked child with the given user and group ids and no
// supplementary groups; rethrows its failure here.
void run_as(uid_t uid, gid_t gid, const std::function<void()>& body);

// The value of `name=value` on the kernel command line, if it is there.
std::optional<std::string> kernel_parameter(std::string_view name);

// Mounts debugfs at /sys/kernel/debug unless it is there already.
void mount_debugfs_once();

void pin_to_cpu(unsigned cpu);
unsigned online_cpus();
std::size_t page_size();

}  // namespace guest
