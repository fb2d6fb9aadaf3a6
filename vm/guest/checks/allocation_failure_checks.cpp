// Checks that the entries hold up when the allocations under them fail,
// and kmemleak's verdict once every check has run.
#include "checks/allocation_failure_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "tap.hpp"
#include "workload/kernel_log.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

constexpr std::string_view failslab = "/sys/kernel/debug/failslab";
constexpr std::string_view kmemleak = "/sys/kernel/debug/kmemleak";

void set(std::string_view dir, std::string_view knob, std::string_view value) {
  write_file(cat(dir, '/', knob), value);
}

// Failslab on debugfs, failing only the tasks that ask for it, sleeping
// allocations too (the ones an open makes), with no limit on the faults
// (fail-nth's own use `times` up unless it is -1), stack dumps as VERBOSE
// says, and PROBABILITY the share of allocations.
void set_up_failslab(std::string_view verbose, std::string_view probability) {
  mount_debugfs_once();
  if (!stat_if_exists(failslab)) fail("this kernel has no failslab");
  set(failslab, "ignore-gfp-wait", "N");
  set(failslab, "verbose", verbose);
  set(failslab, "task-filter", "Y");
  set(failslab, "interval", "1");
  set(failslab, "times", "-1");
  set(failslab, "probability", probability);
}

// "" when one read of `report` worked and its line was exact, otherwise the
// step that failed.
std::string failure_of_one_read(const Report& report) {
  const auto text = read_once(report);
  if (!text) return text.error();
  parse_report(report, *text);
  return "";
}

}  // namespace

ThreadFaultKnob::ThreadFaultKnob(std::string_view name)
    : fd_(open_or_fail(cat("/proc/thread-self/", name), O_RDWR)) {}

void ThreadFaultKnob::write_value(long value) const {
  const std::string text = cat(value);
  if (pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    fail_errno("write fault knob");
}

long ThreadFaultKnob::read_value() const { return std::stol(pread_text(fd_, 32, 0)); }

FailingAllocations::FailingAllocations() : make_it_fail_("make-it-fail") {
  set_up_failslab("0", "100");
}

// The other settings stay, for fail-nth.
FailingAllocations::~FailingAllocations() {
  make_it_fail_.write_value(0);
  set(failslab, "probability", "0");
}

void FailingAllocations::fail_every_one(bool failing) const { make_it_fail_.write_value(failing); }

namespace {

// Reads the records a fault left in the log: "FAULT_INJECTION: forcing a
// failure." and, at verbose 2, its stack dump. True when the fault landed
// in the module's open: the innermost frame of the module calls
// single_open, which made the failed allocation (itself or through
// seq_open). The records are judged here, so they are set aside from the
// log the guest echoes for the host; `set_aside` counts them.
bool fault_in_module_open(const KernelLogTail& log, int& set_aside) {
  const std::string us = cat('T', gettid());
  bool in_module_open = false;
  bool in_dump = false;
  bool module_seen = false;
  std::string callee;
  for (const KernelLog::Record& record : log.next()) {
    if (record.caller != us) continue;
    const std::string& text = record.text;
    if (text.starts_with("FAULT_INJECTION: forcing a failure.")) {
      in_dump = true;
      module_seen = false;
      callee.clear();
    } else if (!in_dump || !(text.starts_with("CPU: ") || text.starts_with("Hardware name: ") ||
                             text == "Call trace:" || text.starts_with(' '))) {
      in_dump = false;
      continue;
    }
    KernelLog::set_aside(record.sequence);
    ++set_aside;
    if (!module_seen && text.ends_with(" [ramglance]")) {
      module_seen = true;
      in_module_open = callee.starts_with(" single_open+");
    }
    callee = text;
  }
  return in_module_open;
}

void expect_line_still_exact(const Report& report, std::string_view after) {
  try {
    read_report(report);
  } catch (const std::exception& error) {
    fail(cat("after ", after, ": ", error.what()));
  }
}

// What one fault did to one open, read and close.
void expect_fault_answered(const Report& report, std::string_view fault, bool in_module_open,
                           const std::string& failed) {
  if (in_module_open) {
    expect_equal(cat(report.path, ": ", fault, ", in the module's open"),
                 std::string("open ENOMEM"), failed);
  } else if (!failed.empty() && !failed.ends_with("ENOMEM")) {
    fail(cat(report.path, ": ", fault, ": ", failed, ", not ENOMEM"));
  }
  expect_line_still_exact(report, fault);
}

}  // namespace

// Each allocation of an open, read and close fails in turn, twice over:
// by fail-nth, then by failslab's task filter (make-it-fail, with its
// interval set to reach the same allocation). A fault fails the call with
// ENOMEM or, where the kernel copes without the memory, the call works and
// reads the exact line. The stack dumps of the faults show which landed in
// the module's open; each half must reach it for every entry. Leaks are
// kmemleak's to find, once every check has run.
void failed_allocations_fail_the_open_only() {
  set_up_failslab("2", "0");
  const KernelLogTail log;
  int injected = 0;
  int in_module_open = 0;
  int set_aside = 0;

  // How many allocations one open, read and close makes, and which of them
  // are the module's open's, by entry.
  std::vector<long> allocations(reports.size());
  std::vector<std::vector<long>> module_open(reports.size());

  const ThreadFaultKnob fail_nth("fail-nth");
  for (std::size_t entry = 0; entry < reports.size(); ++entry) {
    const Report& report = reports[entry];
    for (long nth = 1;; ++nth) {
      fail_nth.write_value(nth);
      const std::string failed = failure_of_one_read(report);
      const bool reached = fail_nth.read_value() == 0;
      fail_nth.write_value(0);
      const bool in_module = fault_in_module_open(log, set_aside);
      if (!reached) break;
      allocations[entry] = nth;
      ++injected;
      if (in_module) module_open[entry].push_back(nth);
      expect_fault_answered(report, cat("fail-nth ", nth), in_module, failed);
    }
    if (module_open[entry].empty())
      fail(cat(report.path, ": none of the ", allocations[entry],
               " faults by fail-nth landed in the module's open"));
    in_module_open += static_cast<int>(module_open[entry].size());
  }

  // The filter's count of calls moves only while the interval is above 1,
  // by one for each call of this thread until the fault: an interval of
  // count + n fails the nth call from here. Only the module's faults are
  // dumped, to keep the log within its ring.
  const ThreadFaultKnob make_it_fail("make-it-fail");
  unsigned long count = 0;
  for (std::size_t entry = 0; entry < reports.size(); ++entry) {
    const Report& report = reports[entry];
    int reached_module = 0;
    for (long nth = 1; nth <= allocations[entry]; ++nth) {
      const bool expected_in_module =
          std::ranges::find(module_open[entry], nth) != module_open[entry].end();
      const unsigned long interval = count + static_cast<unsigned long>(nth);
      set(failslab, "verbose", expected_in_module ? "2" : "0");
      set(failslab, "interval", cat(interval));
      set(failslab, "times", "1");
      set(failslab, "probability", "100");
      make_it_fail.write_value(1);
      const std::string failed = failure_of_one_read(report);
      make_it_fail.write_value(0);
      set(failslab, "probability", "0");
      const bool in_module = fault_in_module_open(log, set_aside);
      const std::string fault = cat("task filter, allocation ", nth);
      if (std::stol(read_file(cat(failslab, "/times"))) != 0)
        fail(cat(report.path, ": ", fault, " was not injected: failslab's count is not ", count));
      if (interval > 1) count = interval;
      ++injected;
      if (expected_in_module && !in_module)
        fail(cat(report.path, ": ", fault,
                 " is the module's open's by fail-nth, not by the filter"));
      if (in_module) ++reached_module;
      expect_fault_answered(report, fault, in_module, failed);
    }
    if (reached_module == 0)
      fail(cat(report.path, ": no fault by the task filter landed in the module's open"));
    in_module_open += reached_module;
  }
  set(failslab, "interval", "1");
  set(failslab, "times", "-1");
  note(cat("count: faults injected ", injected));
  note(cat("count: faults in the module's open ", in_module_open));
  note(cat(set_aside,
           " kernel log records of the faults, judged here, left out of the log"
           " echoed at the end"));
}

void kmemleak_finds_nothing() {
  mount_debugfs_once();
  if (!stat_if_exists(kmemleak)) fail("this kernel has no kmemleak");
  // kmemleak reports only objects older than five seconds, and wants two
  // scans to be sure of one.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  write_file(kmemleak, "scan");
  write_file(kmemleak, "scan");
  const std::string leaks = read_file(kmemleak);
  if (leaks.empty()) return;
  // A leak per read lists thousands of objects: the count and the first.
  std::size_t objects = 0;
  for (std::size_t at = 0; (at = leaks.find("unreferenced object", at)) != std::string::npos; ++at)
    ++objects;
  const std::size_t second = leaks.find("unreferenced object", 1);
  fail(cat("kmemleak found ", objects, " unreferenced objects; the first:\n",
           leaks.substr(0, second)));
}

void clear_kmemleak_baseline() {
  mount_debugfs_once();
  if (!stat_if_exists(kmemleak)) fail("this kernel has no kmemleak");
  write_file(kmemleak, "scan");
  write_file(kmemleak, "clear");
}

}  // namespace guest
