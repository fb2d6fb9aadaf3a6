/*
 * Reads kernel log records from /dev/kmsg and picks out those that count against the calling
 * process. A KernelLog stores the sequence number at which it starts; since_start() rereads the
 * log and keeps the records from there on, minus the numbers in a process-wide set.
 * expect_nothing_logged_by_us() passes these through logged_by() and fails on what remains.
 * KernelLogTail instead keeps one descriptor open, whose position marks what was already read.
 */
#include "workload/kernel_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "protocol.hpp"
#include "tap.hpp"

namespace guest {

// A /dev/kmsg record is "level,sequence,time,flags,caller=T1;text".
namespace {

std::set<std::uint64_t> set_aside_records;

}  // namespace

std::vector<KernelLog::Record> KernelLog::records() {
  // O_NONBLOCK makes read() fail with EAGAIN at the end of the log, which ends the loop in
  // records(); a blocking read would wait there for the next record.
  return records(open_or_fail("/dev/kmsg", O_RDONLY | O_NONBLOCK));
}

void KernelLog::set_aside(std::uint64_t sequence) { set_aside_records.insert(sequence); }

std::vector<KernelLog::Record> KernelLog::records(const Fd& kmsg) {
  std::vector<Record> records;
  std::string buffer(8192, '\0');
  for (;;) {
    ssize_t got = read(kmsg.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EPIPE) continue;  // overwritten while we read: skip ahead
    if (got < 0 && errno == EAGAIN) return records;
    if (got < 0) fail_errno("read /dev/kmsg");
    std::string_view record(buffer.data(), got);
    auto header_end = record.find(';');
    if (header_end == std::string_view::npos) continue;
    std::string_view header = record.substr(0, header_end);
    std::string_view text = record.substr(header_end + 1);
    text = text.substr(0, text.find('\n'));  // dictionary lines follow the text

    Record parsed{};
    auto first_comma = header.find(',');
    // For the header "6,1234,5678,-,caller=T1" this is "1234,5678,-,caller=T1"; from_chars stops
    // at the comma and gives 1234.
    std::string_view sequence = header.substr(first_comma + 1);
    std::from_chars(sequence.data(), sequence.data() + sequence.size(), parsed.sequence);
    if (auto caller = header.find("caller="); caller != std::string_view::npos)
      parsed.caller = header.substr(caller + 7);
    parsed.text = text;
    records.push_back(std::move(parsed));
  }
}

// A kernel names a caller in every record or in none; its log is never
// empty once /init runs.
KernelLog::KernelLog() {
  auto now = records();
  // One past the last record, so that record itself is not counted as new.
  start_ = now.empty() ? 0 : now.back().sequence + 1;
  callers_named_ = !now.empty() && !now.front().caller.empty();
}

std::vector<KernelLog::Record> KernelLog::since_start() const {
  std::vector<Record> newer;
  for (Record& record : records())
    if (record.sequence >= start_ && !set_aside_records.contains(record.sequence))
      newer.push_back(std::move(record));
  return newer;
}

std::uint64_t KernelLog::lost_before(const std::vector<Record>& since_start) const {
  std::uint64_t lost = 0;
  std::uint64_t next = start_;
  for (const Record& record : since_start) {
    // Counts the gaps in the sequence numbers. With a start of 10, 10 set aside and records 12 and
    // 13, it passes 10 and 11 and counts only 11, so the result is 1.
    for (; next < record.sequence; ++next)
      if (!set_aside_records.contains(next)) ++lost;
    next = record.sequence + 1;
  }
  return lost;
}

KernelLogTail::KernelLogTail() : kmsg_(open_or_fail("/dev/kmsg", O_RDONLY | O_NONBLOCK)) {
  if (lseek(kmsg_.get(), 0, SEEK_END) < 0) fail_errno("lseek /dev/kmsg to its end");
}

// Const, yet each call moves the descriptor's position, so a record is returned once.
std::vector<KernelLog::Record> KernelLogTail::next() const { return KernelLog::records(kmsg_); }

std::vector<std::string> logged_by(std::span<const KernelLog::Record> records,
                                   std::string_view us) {
  std::vector<std::string> texts;
  for (const KernelLog::Record& record : records) {
    if (!record.caller.empty() && record.caller != us) continue;
    if (record.text.ends_with(protocol::out_of_tree_notice) ||
        record.text.ends_with(protocol::unsigned_module_notice))
      continue;
    texts.push_back(record.text);
  }
  return texts;
}

void KernelLog::expect_nothing_logged_by_us(std::string_view during) const {
  // Without callers the guest cannot tell its records from the rest.
  if (!callers_named_)
    note(cat("the kernel names no callers (no CONFIG_PRINTK_CALLER): every record logged during ",
             during, " counts as ours"));
  std::string logged;
  for (const std::string& text : logged_by(since_start(), cat('T', getpid())))
    logged += cat("\n  ", text);
  if (!logged.empty()) fail(cat("the kernel log gained lines during ", during, ":", logged));
}

}  // namespace guest
