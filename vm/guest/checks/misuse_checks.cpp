// Checks that the entries hold up against every way of misusing a file.
#include "checks/misuse_checks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "tap.hpp"
#include "workload/memory_load.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

constexpr uid_t nobody = 65534;

// What a call did: "ok", "ok N" for a count, or the errno's name.
std::string outcome(long result) {
  // errno is read first thing, before another call can change it.
  if (result < 0) return errno_name(errno);
  return result == 0 ? "ok" : cat("ok ", result);
}

// Opens with `flags` and, if that works, tries to write one byte.
std::string open_then_write(const Report& report, int flags) {
  const int fd = open(std::string(report.path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return cat("open ", errno_name(errno));
  // Turned into text before close, which may set errno itself.
  const std::string wrote = outcome(write(fd, "1", 1));
  close(fd);
  return cat("open ok, write ", wrote);
}

// The bytes of a fresh line from `at` on are what a read from `at` gives;
// the bytes before it come from a line read just before (they are labels,
// or the stable total).
void expect_suffix_of_a_line(const Report& report, const std::string& suffix, std::size_t at) {
  const Fd fd = open_or_fail(report.path, O_RDONLY);
  const std::string before = read_to_end(fd);
  // The joined text is parsed as one whole line: a suffix that began a byte early or late would
  // double or lose a character at the joint.
  parse_report(report, before.substr(0, at) + suffix);
}

// One row of the table: attempt returns a text that has to equal the answer expected for the user
// it runs as. Attempts that read a line also parse it and fail by exception if it does not parse,
// so the text alone is not the whole verdict.
struct BadInput {
  std::string_view what;
  // What the platform answers, as the reading user and as root.
  std::string_view as_nobody;
  std::string_view as_root;
  // Tried on a descriptor of the entry opened for reading, or on its own.
  std::function<std::string(const Report&, const Fd&)> attempt;
};

const std::vector<BadInput>& bad_inputs() {
  // The fields are given by position: the answer for nobody comes before root's. The table is
  // built on first use and kept, so callers can hold the reference.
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
         // Asks for 0x1, 0x4 and 0x2, together 0x7; the expected 0x5 is POLLIN and POLLOUT without
         // POLLPRI.
         pollfd request{fd.get(), POLLIN | POLLOUT | POLLPRI, 0};
         // A statement of its own, since arguments have no fixed order of evaluation and revents
         // must be read after the call. With timeout 0 it returns at once.
         const std::string result = outcome(poll(&request, 1, 0));
         return cat(result, ", revents 0x", std::hex, request.revents);
       }},
      {"lseek to -1", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) { return outcome(lseek(fd.get(), -1, SEEK_SET)); }},
      {"lseek to 2^62, then read", "ok 4611686018427387904, read ok",
       "ok 4611686018427387904, read ok",
       [](const Report&, const Fd& fd) {
         // 2^62 still fits a signed 64-bit offset. The seek is a separate statement because it has
         // to come before the read; reading there yields 0 bytes, hence the bare "ok".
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
         // Offset 4096 lies beyond the line, so the text is empty and size 0 becomes "ok".
         return outcome(static_cast<long>(pread_text(fd, 4096, 4096).size()));
       }},
      {"read into a 0-byte buffer, then read", "ok, then the line", "ok, then the line",
       [](const Report& r, const Fd& fd) {
         char byte;
         // Has to return 0 without using up the line, which the next read expects in full.
         const std::string empty = outcome(read(fd.get(), &byte, 0));
         parse_report(r, read_to_end(fd));
         return cat(empty, ", then the line");
       }},
      {"read into a 1 MiB buffer", "the line, then end of file", "the line, then end of file",
       [](const Report& r, const Fd& fd) {
         std::string buffer(std::size_t{1} << 20, '\0');
         // The buffer is far larger than a line, so one read has to bring all of it and the next
         // one 0 bytes.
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
         // The cast keeps the comparison signed: -1 against an unsigned 2 would count as huge and
         // slip through. Past this line got is at least 2, so the tail's length cannot wrap; 40
         // bytes read make 2 of head and 38 of tail.
         if (got < static_cast<ssize_t>(sizeof head)) fail_errno("readv");
         parse_report(r, std::string(head, sizeof head) + std::string(tail, got - sizeof head));
         return std::string("the line");
       }},
      {"sendfile to a pipe", "EINVAL", "EINVAL",
       [](const Report&, const Fd& fd) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe2");
         // The reading end stays open although nothing reads it: with it closed, the pipe itself
         // could give an error and hide the file's answer. Both ends close on return, after the
         // outcome has become text.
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
      // Reads anew at each call, so that the comparison can place the read between its own looks
      // at /proc/meminfo. The old descriptor is read at offset 0, wherever the attempt left its
      // position, 2^62 included.
      const auto read_line = [&] {
        return same_descriptor ? pread_text(fd, 4096, 0) : read_file(report.path);
      };
      const std::string_view which = same_descriptor ? "the same descriptor" : "a new open";
      if (&report == &spec_report) {
        // Compared as text and outside the inner try, as the label already names the descriptor.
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
      // Each row gets a fresh descriptor, so a position moved by one attempt does not carry into
      // the next.
      const Fd fd = open_or_fail(report.path, O_RDONLY);
      const std::string got = input.attempt(report, fd);
      const std::string_view expected = as_root ? input.as_root : input.as_nobody;
      if (got != expected)
        differences += cat("\n", report.path, ": ", input.what, ": expected \"", expected,
                           "\", got \"", got, '"');
      // Runs even when the answer differed. A wrong value here, unlike a wrong answer, ends the
      // loop at once.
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
  // Read before any misuse, as the reference for both runs.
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
  // This process holds the writing end too, so on an empty pipe the read would wait instead of
  // seeing end of file: the tally has to be written by now.
  if (read(tally_in.get(), &by_nobody, sizeof by_nobody) != sizeof by_nobody)
    fail_errno("read tally");
  // With 20 rows in the table, each entry adds 20 as root and 20 as nobody.
  tried += by_nobody;
  note(cat(protocol::count_prefix, protocol::bad_inputs, ' ', tried));
}

// Access is judged at open, which root does here; nobody then only uses the descriptors. A write
// through the read-only one fails on its mode, with EBADF, while the write-only one gets past that
// to the file's own EIO.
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

}  // namespace guest
