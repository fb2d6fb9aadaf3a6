// Checks of the entries as files: when they appear, what they allow, how
// reads behave, and what the module does when loaded or unloaded again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "checks/checks.hpp"
#include "tap.hpp"
#include "workload/kernel_log.hpp"
#include "workload/memory_load.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

// The leading 0 is put there by hand because std::oct prints bare digits: mode 0444 comes out as
// "0444".
std::string octal(unsigned mode) { return cat('0', std::oct, mode); }

constexpr std::string_view squatter_line = "squatter\n";

}  // namespace

// Hands back the very status it judged, so that entries_created_in_order takes the inode from it
// without a second stat. The mask 07777 takes in the setuid, setgid and sticky bits, so one of
// those set fails the check as well.
struct stat expect_report_file(const Report& report) {
  auto status = stat_if_exists(report.path);
  if (!status) fail(cat(report.path, " does not exist"));
  if (!S_ISREG(status->st_mode)) fail(cat(report.path, " is not a regular file"));
  expect_equal(cat(report.path, " permissions"), octal(0444), octal(status->st_mode & 07777));
  return *status;
}

void module_loads() {
  // Must come before the load: an entry already there would let the later checks pass on a file
  // the module did not make.
  for (const Report& report : reports)
    if (stat_if_exists(report.path)) fail(cat(report.path, " exists before the module is loaded"));
  KernelLog log;
  load_module(ramglance_module);
  log.expect_nothing_logged_by_us("loading");
}

// proc hands out inode numbers from the bottom up, so the order of creation
// shows in them.
void entries_created_in_order() {
  // Null until the first entry has been seen, which has nothing to be compared with. The check
  // holds only while reports lists the entries in the order the module creates them.
  const Report* previous = nullptr;
  ino_t previous_inode = 0;
  for (const Report& report : reports) {
    ino_t inode = expect_report_file(report).st_ino;
    if (previous && inode <= previous_inode)
      fail(cat(report.path, " has inode ", inode, ", not above ", previous->path, "'s ",
               previous_inode, ": created out of order"));
    previous = &report;
    previous_inode = inode;
  }
}

void unload_is_refused() {
  KernelLog log;
  expect_equal("delete_module(ramglance)", errno_name(EBUSY),
               errno_name(try_unload_module("ramglance")));
  // The refusal must leave the module whole: still listed once, and each entry still readable.
  expect_equal("copies of ramglance in /proc/modules", 1, loaded_copies("ramglance"));
  for (const Report& report : reports) read_report(report);
  log.expect_nothing_logged_by_us("the refused unload");
}

void second_load_fails_cleanly() {
  // The kernel answers EEXIST to a module whose name is already loaded. The reads below then show
  // that the failed load did not take the first copy's entries with it.
  expect_equal("second finit_module(ramglance.ko)", errno_name(EEXIST),
               errno_name(try_load_module(ramglance_module)));
  expect_equal("copies of ramglance in /proc/modules", 1, loaded_copies("ramglance"));
  for (const Report& report : reports) read_report(report);
}

// Goes before module_loads_beside_squatter, which counts on the name being taken.
void squatter_holds_meminfo_sw() {
  load_module(squatter_module);
  expect_equal(swap_report.path, quoted(squatter_line), quoted(read_file(swap_report.path)));
}

void module_loads_beside_squatter() {
  // Error 0 is success: one name already taken must not fail the whole load.
  expect_equal("finit_module(ramglance.ko) with /proc/meminfo_sw taken", errno_name(0),
               errno_name(try_load_module(ramglance_module)));
}

void other_entries_created_beside_squatter() {
  for (const Report& report : reports) {
    // Compares addresses, not paths, so swap_report has to be the element of reports itself; a
    // copy would never match.
    if (&report == &swap_report) continue;
    expect_report_file(report);
    read_report(report);
  }
  // Read again after the load, to show that the squatter's entry was not replaced.
  expect_equal(swap_report.path, quoted(squatter_line), quoted(read_file(swap_report.path)));
}

void kernel_taint_within(std::uint64_t allowed_flags) {
  // The file holds a decimal number and a newline, at which stoull stops.
  expect_taint_within(std::stoull(read_file("/proc/sys/kernel/tainted")), allowed_flags,
                      read_file("/proc/cmdline"));
}

void lines_match_their_layout() {
  KernelLog log;
  for (const Report& report : reports) read_report(report);
  log.expect_nothing_logged_by_us("reading");
}

void byte_reads_rebuild_the_line() {
  for (const Report& report : reports) {
    Fd file = open_or_fail(report.path, O_RDONLY);
    std::string line = read_to_end(file, 1);
    parse_report(report, line);
    char beyond = 0;
    // Exactly 0 is wanted: a further byte gives 1 and an error -1, and both fail.
    expect_equal(cat(report.path, ": bytes read after end of file"), 0,
                 read(file.get(), &beyond, 1));
    // These two do not move, so any difference is the reading itself.
    if (&report == &size_report || &report == &spec_report)
      expect_equal(cat(report.path, " read a byte at a time"), quoted(read_file(report.path)),
                   quoted(line));
  }
}

// A reading is taken once per open: the rest of the line and every later
// read on that file come from it, while a new open or a seek back to the
// start takes a new one. Touching anonymous memory between them makes the
// difference visible in As.
void one_reading_per_open() {
  constexpr std::uint64_t touched_kib = 32 * kib_per_mib;
  Fd first_open = open_or_fail(swap_report.path, O_RDONLY);
  std::string first_line(1, '\0');
  if (read(first_open.get(), first_line.data(), 1) != 1) fail_errno("read one byte");

  // Lives to the end of the function, so the pages are still held when As is read after the seek.
  TouchedAnonymousMemory touched(touched_kib * 1024);
  first_line += read_to_end(first_open);
  const std::uint64_t as_first = parse_report(swap_report, first_line).at(anon_field.index);
  const std::uint64_t as_reopened = read_field(anon_field);
  // Three quarters of the 32768 kB touched must show, leaving room for other memory to shrink:
  // from 50000 kB, the new open must read at least 74576.
  if (as_reopened < as_first + touched_kib * 3 / 4)
    fail(cat("As read ", as_first, " kB on an open file and ", as_reopened,
             " kB on a new open after touching ", touched_kib,
             " kB: the first reading was not taken at its first read, or the reopen did not take"
             " a new one"));

  if (lseek(first_open.get(), 0, SEEK_SET) != 0) fail_errno("lseek to 0");
  const std::uint64_t as_reread =
      parse_report(swap_report, read_to_end(first_open)).at(anon_field.index);
  // A quarter, 8192 kB, is allowed for drift: if the new open read 80000, anything below 71808
  // counts as the old reading.
  if (as_reread + touched_kib / 4 < as_reopened)
    fail(cat("As read ", as_reread, " kB after seeking back to 0, but ", as_reopened,
             " kB on a new open: the seek did not take a new reading"));
}

void nobody_reads_but_cannot_write() {
  constexpr uid_t nobody = 65534;
  // Root would pass over the mode bits, so only an unprivileged user can show the refusal.
  run_as(nobody, nobody, [] {
    for (const Report& report : reports) {
      read_report(report);
      for (int flags : {O_WRONLY, O_RDWR}) {
        int fd = open(std::string(report.path).c_str(), flags | O_CLOEXEC);
        // Saved at once, since later calls may overwrite errno.
        int error = errno;
        if (fd >= 0) {
          close(fd);
          fail(cat("opened ", report.path, " for writing"));
        }
        expect_equal(cat("open ", report.path, flags == O_WRONLY ? " write-only" : " read-write"),
                     errno_name(EACCES), errno_name(error));
      }
    }
  });
}

}  // namespace guest
