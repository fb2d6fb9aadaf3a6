// Checks that the entries hold up: against every way of misusing a file,
// against allocations that fail under them, and under many readers at once.
#include "robustness_checks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "meminfo.hpp"
#include "memory_load.hpp"
#include "protocol.hpp"
#include "reports.hpp"
#include "system.hpp"
#include "tap.hpp"

namespace guest {

namespace {

constexpr uid_t nobody = 65534;

// What a call did: "ok", "ok N" for a count, or the errno's name.
std::string outcome(long result) {
  if (result < 0) return errno_name(errno);
  return result == 0 ? "ok" : cat("ok ", result);
}

// Opens with `flags` and, if that works, tries to write one byte.
std::string open_then_write(const Report& report, int flags) {
  const int fd = open(std::string(report.path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return cat("open ", errno_name(errno));
  const std::string wrote = outcome(write(fd, "1", 1));
  close(fd);
  return cat("open ok, write ", wrote);
}

// A line read through `fd` as one read of `size` bytes from offset `at`.
std::string pread_text(const Fd& fd, std::size_t size, off_t at) {
  std::string text(size, '\0');
  const ssize_t got = pread(fd.get(), text.data(), text.size(), at);
  if (got < 0) fail_errno("pread");
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// The bytes of a fresh line from `at` on are what a read from `at` gives;
// the bytes before it come from a line read just before (they are labels,
// or the stable total).
void expect_suffix_of_a_line(const Report& report, const std::string& suffix, std::size_t at) {
  const Fd fd = open_or_fail(report.path, O_RDONLY);
  const std::string before = read_to_end(fd);
  parse_report(report, before.substr(0, at) + suffix);
}

struct BadInput {
  std::string_view what;
  // What the platform answers, as the reading user and as root.
  std::string_view as_nobody;
  std::string_view as_root;
  // Tried on a descriptor of the entry opened for reading, or on its own.
  std::function<std::string(const Report&, const Fd&)> attempt;
};

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> inputs{
      {"open O_WRONLY and write", "open EACCES", "open ok, write EIO",
       [](const Report& r, const Fd&) { return open_then_write(r, O_WRONLY); }},
      {"open O_RDWR and write", "open EACCES", "open ok, write EIO",
       [](const Report& r, const Fd&) { return open_then_write(r, O_RDWR); }},
      {"open O_WRONLY|O_TRUNC and write", "open EACCES", "open ok, write EIO",
       [](const Report& r, const Fd&) { return open_then_write(r, O_WRONLY | O_TRUNC); }},
      {"open O_WRONLY|O_APPEND and write", "open EACCES", "open ok, write EIO",
       [](const Report& r, const Fd&) { return open_then_write(r, O_WRONLY | O_APPEND); }},
      {"write on a read-only descriptor", "EBADF", "EBADF",
       [](const Report&, const Fd& fd) { return outcome(write(fd.get(), "1", 1)); }},
      // seq_file takes away positional writes before the access mode counts.
      {"pwrite on a read-only descriptor", "ESPIPE", "ESPIPE",
       [](const Report&, const Fd& fd) { return outcome(pwrite(fd.get(), "1", 1, 0)); }},
      {"mmap", "EIO", "EIO",
       [](const Report&, const Fd& fd) {
         void* map = mmap(nullptr, page_size(), PROT_READ, MAP_PRIVATE, fd.get(), 0);
         if (map == MAP_FAILED) return errno_name(errno);
         munmap(map, page_size());
         return std::string("mapped");
       }},
      {"ioctl", "ENOTTY", "ENOTTY",
       [](const Report&, const Fd& fd) {
         int value = 0;
         return outcome(ioctl(fd.get(), _IOR('r', 0x42, int), &value));
       }},
      // Without a poll operation a file is always ready, for what was asked.
      {"poll", "ok 1, revents 0x5", "ok 1, revents 0x5",
       [](const Report&, const Fd& fd) {
         pollfd request{fd.get(), POLLIN | POLLOUT | POLLPRI, 0};
         const std::string result = outcome(poll(&request, 1, 0));
         return cat(result, ", revents 0x", std::hex, request.revents);
       }},
      {"lseek to -1", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) { return outcome(lseek(fd.get(), -1, SEEK_SET)); }},
      {"lseek to 2^62, then read", "ok 4611686018427387904, read ok",
       "ok 4611686018427387904, read ok",
       [](const Report&, const Fd& fd) {
         const std::string seek = outcome(lseek(fd.get(), off_t{1} << 62, SEEK_SET));
         char byte;
         return cat(seek, ", read ", outcome(read(fd.get(), &byte, 1)));
       }},
      {"lseek from the end", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) { return outcome(lseek(fd.get(), 0, SEEK_END)); }},
      {"lseek back past the start", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) { return outcome(lseek(fd.get(), -5, SEEK_CUR)); }},
      {"pread inside the line", "the rest of the line", "the rest of the line",
       [](const Report& r, const Fd& fd) {
         constexpr std::size_t at = 3;
         expect_suffix_of_a_line(r, pread_text(fd, 4096, at), at);
         return std::string("the rest of the line");
       }},
      {"pread past the line", "ok", "ok",
       [](const Report&, const Fd& fd) {
         return outcome(static_cast<long>(pread_text(fd, 4096, 4096).size()));
       }},
      {"read into a 0-byte buffer, then read", "ok, then the line", "ok, then the line",
       [](const Report& r, const Fd& fd) {
         char byte;
         const std::string empty = outcome(read(fd.get(), &byte, 0));
         parse_report(r, read_to_end(fd));
         return cat(empty, ", then the line");
       }},
      {"read into a 1 MiB buffer", "the line, then end of file", "the line, then end of file",
       [](const Report& r, const Fd& fd) {
         std::string buffer(std::size_t{1} << 20, '\0');
         const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
         if (got < 0) fail_errno("read");
         parse_report(r, buffer.substr(0, static_cast<std::size_t>(got)));
         return cat("the line, then ",
                    read(fd.get(), buffer.data(), buffer.size()) == 0 ? "end of file" : "more");
       }},
      {"readv into 2 bytes and the rest", "the line", "the line",
       [](const Report& r, const Fd& fd) {
         char head[2], tail[126];
         iovec parts[] = {{head, sizeof head}, {tail, sizeof tail}};
         const ssize_t got = readv(fd.get(), parts, 2);
         if (got < static_cast<ssize_t>(sizeof head)) fail_errno("readv");
         parse_report(r, std::string(head, sizeof head) + std::string(tail, got - sizeof head));
         return std::string("the line");
       }},
      {"sendfile to a pipe", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe2");
         const Fd out(ends[0]), in(ends[1]);
         return outcome(sendfile(in.get(), fd.get(), nullptr, 4096));
       }},
      {"splice to a pipe", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe2");
         const Fd out(ends[0]), in(ends[1]);
         return outcome(splice(fd.get(), nullptr, in.get(), nullptr, 4096, 0));
       }},
  };
  return inputs;
}

// After `what`, a line read again through `fd` and one read by a new open
// each pass the value check: the live fields against /proc/meminfo around
// them, the marketed size as `spec_line`, its first reading.
void expect_values_still_exact(const Report& report, const Fd& fd, const std::string& spec_line,
                               std::string_view what) {
  try {
    for (const bool same_descriptor : {true, false}) {
      const auto read_line = [&] {
        return same_descriptor ? pread_text(fd, 4096, 0) : read_file(report.path);
      };
      const std::string_view which = same_descriptor ? "the same descriptor" : "a new open";
      if (&report == &spec_report) {
        expect_equal(cat(which, ": ", report.path), quoted(spec_line), quoted(read_line()));
        continue;
      }
      try {
        expect_line_follows_meminfo(report, read_line);
      } catch (const std::exception& error) {
        fail(cat(which, ": ", error.what()));
      }
    }
  } catch (const std::exception& error) {
    fail(cat("after ", what, ": ", error.what()));
  }
}

// Tries them all before failing, so that one run shows every answer that
// differs.
int try_bad_inputs(bool as_root, const std::string& spec_line) {
  int tried = 0;
  std::string differences;
  for (const Report& report : reports) {
    for (const BadInput& input : bad_inputs()) {
      const Fd fd = open_or_fail(report.path, O_RDONLY);
      const std::string got = input.attempt(report, fd);
      const std::string_view expected = as_root ? input.as_root : input.as_nobody;
      if (got != expected)
        differences += cat("\n", report.path, ": ", input.what, ": expected \"", expected,
                           "\", got \"", got, '"');
      expect_values_still_exact(report, fd, spec_line, input.what);
      ++tried;
    }
  }
  if (!differences.empty()) fail(cat("answers that differ:", differences));
  return tried;
}

}  // namespace

void bad_input_gets_the_platforms_answer() {
  shaped_memory();
  const std::string spec_line = read_file(spec_report.path);
  int tried = try_bad_inputs(true, spec_line);
  // The count comes back through a pipe the child writes its tally into.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe2");
  const Fd tally_in(ends[0]), tally_out(ends[1]);
  run_as(nobody, nobody, [&] {
    const int by_nobody = try_bad_inputs(false, spec_line);
    if (write(tally_out.get(), &by_nobody, sizeof by_nobody) != sizeof by_nobody)
      fail_errno("write tally");
  });
  int by_nobody = 0;
  if (read(tally_in.get(), &by_nobody, sizeof by_nobody) != sizeof by_nobody)
    fail_errno("read tally");
  tried += by_nobody;
  note(cat(protocol::count_prefix, protocol::bad_inputs, ' ', tried));
}

void passed_descriptor_reads_but_cannot_write() {
  shaped_memory();
  const std::string spec_line = read_file(spec_report.path);
  for (const Report& report : reports) {
    const Fd readable = open_or_fail(report.path, O_RDONLY);
    const Fd writable = open_or_fail(report.path, O_WRONLY);
    run_as(nobody, nobody, [&] {
      parse_report(report, pread_text(readable, 4096, 0));
      expect_equal(cat(report.path, ": write through root's read-only descriptor"),
                   std::string("EBADF"), outcome(write(readable.get(), "1", 1)));
      expect_equal(cat(report.path, ": write through root's write-only descriptor"),
                   std::string("EIO"), outcome(write(writable.get(), "1", 1)));
    });
    expect_values_still_exact(report, readable, spec_line, "passing its descriptor on");
  }
}

namespace {

constexpr std::string_view failslab = "/sys/kernel/debug/failslab";
constexpr std::string_view kmemleak = "/sys/kernel/debug/kmemleak";

bool debugfs_mounted = false;

void mount_debugfs() {
  if (debugfs_mounted) return;
  if (!stat_if_exists("/sys/kernel/debug")) fail("this kernel has no debugfs");
  if (mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr) != 0)
    fail_errno("mount debugfs");
  debugfs_mounted = true;
}

void set(std::string_view dir, std::string_view knob, std::string_view value) {
  write_file(cat(dir, '/', knob), value);
}

// One open, read and close of `report`: what the read gave, or the step
// that failed and its errno ("open ENOMEM").
std::expected<std::string, std::string> read_once(const Report& report) {
  const int fd = open(std::string(report.path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cat("open ", errno_name(errno)));
  char text[128];
  const ssize_t got = read(fd, text, sizeof text);
  const int read_error = errno;
  close(fd);
  if (got < 0) return std::unexpected(cat("read ", errno_name(read_error)));
  return std::string(text, static_cast<std::size_t>(got));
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
  mount_debugfs();
  if (!stat_if_exists(failslab)) fail("this kernel has no failslab");
  // Sleeping allocations are the ones an open makes: fail those too.
  set(failslab, "ignore-gfp-wait", "N");
  set(failslab, "verbose", "0");
  set(failslab, "task-filter", "Y");
  set(failslab, "interval", "1");
  set(failslab, "times", "-1");
  set(failslab, "probability", "100");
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
  mount_debugfs();
  if (!stat_if_exists(failslab)) fail("this kernel has no failslab");
  // Sleeping allocations are the ones an open makes: fail those too.
  set(failslab, "ignore-gfp-wait", "N");
  set(failslab, "verbose", "2");
  set(failslab, "task-filter", "Y");
  set(failslab, "probability", "0");
  // fail-nth's own faults use times up unless it is -1.
  set(failslab, "times", "-1");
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
  mount_debugfs();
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
  mount_debugfs();
  if (!stat_if_exists(kmemleak)) fail("this kernel has no kmemleak");
  write_file(kmemleak, "scan");
  write_file(kmemleak, "clear");
}

void many_readers_agree_and_leak_nothing() {
  constexpr int kThreadsPerEntry = 8;
  // A debug kernel, a hundred times slower, asks for fewer.
  const int reads_per_thread =
      std::stoi(kernel_parameter("ramglance.load_reads").value_or("20000"));
  const std::uint64_t unreclaimable_before = Meminfo::read().kib("SUnreclaim");
  const std::string spec_line = read_file(spec_report.path);

  std::atomic<bool> readers_done{false};
  std::atomic<long> reads{0};
  std::mutex failure_lock;
  std::string first_failure;
  auto record = [&](const std::exception& error) {
    std::lock_guard lock(failure_lock);
    if (first_failure.empty()) first_failure = error.what();
  };
  auto expect_read = [&](const Report& report, std::string_view text) {
    parse_report(report, text);
    if (&report == &spec_report && text != spec_line)
      fail(cat("meminfo_spec read ", quoted(text), ", first ", quoted(spec_line)));
  };

  {
    std::latch start(static_cast<std::ptrdiff_t>(reports.size() * (kThreadsPerEntry + 1)));
    std::vector<std::jthread> openers, preaders;
    for (const Report& report : reports) {
      for (int t = 0; t < kThreadsPerEntry; ++t) {
        openers.emplace_back([&] {
          start.arrive_and_wait();
          try {
            for (int i = 0; i < reads_per_thread; ++i) {
              const auto text = read_once(report);
              if (!text) fail(cat(report.path, ": ", text.error()));
              expect_read(report, *text);
            }
            reads += reads_per_thread;
          } catch (const std::exception& error) {
            record(error);
          }
        });
      }
      preaders.emplace_back([&] {
        start.arrive_and_wait();
        try {
          const Fd fd = open_or_fail(report.path, O_RDONLY);
          long done = 0;
          while (!readers_done.load(std::memory_order_relaxed)) {
            expect_read(report, pread_text(fd, 128, 0));
            ++done;
          }
          reads += done;
        } catch (const std::exception& error) {
          record(error);
        }
      });
    }
    openers.clear();
    readers_done = true;
  }
  if (!first_failure.empty()) fail(first_failure);

  note(cat("count: reads ", reads.load()));
  const std::uint64_t unreclaimable_after = Meminfo::read().kib("SUnreclaim");
  note(cat("unreclaimable slab ", unreclaimable_before, " KiB before, ", unreclaimable_after,
           " KiB after"));
  if (kernel_parameter("ramglance.slab_check") == "off") return;
  // A leak of even one small object per open would be tens of MiB here;
  // the slack covers the kernel's own caches settling.
  constexpr std::uint64_t kSlackKib = 4096;
  if (unreclaimable_after > unreclaimable_before + kSlackKib)
    fail(cat("unreclaimable slab grew from ", unreclaimable_before, " to ", unreclaimable_after,
             " KiB over the reads"));
}

}  // namespace guest
