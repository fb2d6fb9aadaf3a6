// Memory pressure: trigger text, the pressure file's lines, and the watch, on a socket pair that
// stands in for the pressure file and, where the host has PSI, on the kernel's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using namespace std::chrono_literals;
using test::FakePressureFile;
using test::fixture;
using test::patience;
using test::typical;

// The threshold and the window are each written in the largest unit that divides them evenly:
// 500000us becomes 500ms and 2000ms becomes 2s, but 1500us stays, being 1.5 ms. The longest time
// is 2^32 - 1 microseconds, which 4294s just fits, and a threshold may equal its window.
TEST(PressureTrigger, ReadsTheTextAndWritesItBackInItsLargestUnits) {
  const struct {
    std::string_view text;
    PressureTrigger trigger;
    std::string_view canonical;
  } cases[] = {
      {"some:150ms/1s", {Stall::some, 150ms, 1s}, "some:150ms/1s"},
      {"full:500000us/2000ms", {Stall::full, 500ms, 2s}, "full:500ms/2s"},
      {"some:1us/1us", {Stall::some, 1us, 1us}, "some:1us/1us"},
      {"some:1500us/4294s", {Stall::some, 1500us, 4294s}, "some:1500us/4294s"},
      {"full:4294967295us/4294967295us",
       {Stall::full, 4294967295us, 4294967295us},
       "full:4294967295us/4294967295us"},
  };
  for (const auto& c : cases) {
    const auto trigger = parse_pressure_trigger(c.text);
    // Fatal, since the lines below dereference the trigger.
    ASSERT_TRUE(trigger) << c.text << ": " << trigger.error().message;
    EXPECT_EQ(*trigger, c.trigger) << c.text;
    EXPECT_EQ(trigger_text(*trigger), c.canonical);
  }
}

// The first letter decides between the two words, so "sone" fails at its third letter, while
// "Some" fails at byte 0 with both words offered. A unit works alike: after "150m" only an 's'
// will do.
TEST(PressureTrigger, SaysWhereTheTextGoesWrong) {
  const struct {
    std::string_view text;
    Errc code;
    // For a time that is zero, too long or longer than the window, the place where its number
    // starts. 4295s is 4295000000us, above 4294967295us, so "some:1s/4295s" gives 8; a threshold
    // longer than its window gives 5, the threshold's place.
    std::size_t byte;
    std::string_view message;
  } cases[] = {
      {"", Errc::malformed, 0, "malformed at byte 0: expected some or full, found end of data"},
      {"Some:1s/2s", Errc::malformed, 0, "malformed at byte 0: expected some or full, found 'S'"},
      {"some 1s/2s", Errc::malformed, 4, "malformed at byte 4: expected ':', found a blank"},
      {"some:1s", Errc::malformed, 7, "malformed at byte 7: expected '/', found end of data"},
      {"some:150/1s", Errc::malformed, 8,
       "malformed at byte 8: expected a unit, us, ms or s, found '/'"},
      {"some:150m/1s", Errc::malformed, 9, "malformed at byte 9: expected 's', found '/'"},
      {"some:150u", Errc::malformed, 9, "malformed at byte 9: expected 's', found end of data"},
      {"sone:1s/2s", Errc::malformed, 2, "malformed at byte 2: expected 'm', found 'n'"},
      {"fu", Errc::malformed, 2, "malformed at byte 2: expected 'l', found end of data"},
      {"some:0ms/1s", Errc::malformed, 5,
       "malformed at byte 5: expected a time above 0, found '0'"},
      {"some:1s/0s", Errc::malformed, 8, "malformed at byte 8: expected a time above 0, found '0'"},
      {"some:01ms/1s", Errc::malformed, 5,
       "malformed at byte 5: expected a time above 0, found '0'"},
      {"some:1s/00ms", Errc::malformed, 8,
       "malformed at byte 8: expected a time above 0, found '0'"},
      {"some:-1ms/1s", Errc::malformed, 5, "malformed at byte 5: expected a digit, found '-'"},
      {"some:+1ms/1s", Errc::malformed, 5, "malformed at byte 5: expected a digit, found '+'"},
      {"some:1s/-2s", Errc::malformed, 8, "malformed at byte 8: expected a digit, found '-'"},
      {"some:1s/+2s", Errc::malformed, 8, "malformed at byte 8: expected a digit, found '+'"},
      {"some:1s/2s\n", Errc::malformed, 10,
       "malformed at byte 10: expected end of data, found a newline"},
      {"some:2s/1s", Errc::out_of_range, 5,
       "threshold out of range at byte 5: longer than the window"},
      {"some:1s/4295s", Errc::out_of_range, 8,
       "time out of range at byte 8: more than 4294967295us"},
      {"some:1s/18446744073709551615s", Errc::out_of_range, 8,
       "time out of range at byte 8: more than 4294967295us"},
  };
  for (const auto& c : cases) {
    const auto trigger = parse_pressure_trigger(c.text);
    ASSERT_FALSE(trigger) << c.text;
    EXPECT_EQ(trigger.error().code, c.code) << c.text;
    EXPECT_EQ(trigger.error().byte, c.byte) << c.text;
    EXPECT_EQ(trigger.error().message, c.message) << c.text;
  }
}

// The averages are kept as whole hundredths of a percent, so 100.00 reads as 10000 and 0.05 as 5,
// with no rounding. The totals are microseconds and may use all 64 bits.
TEST(Pressure, ReadsBothLinesOfThePressureFile) {
  const Pressure typical_pressure{.some = {123, 45, 8, 4567890}, .full = {50, 12, 2, 1234567}};
  EXPECT_EQ(read_memory_pressure(fixture("typical").string()), typical_pressure);
  EXPECT_EQ(parse_pressure("some avg10=100.00 avg60=0.05 avg300=99.99 total=18446744073709551615\n"
                           "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"),
            (Pressure{.some = {10000, 5, 9999, UINT64_MAX}, .full = {}}));
  EXPECT_EQ(typical_pressure.of(Stall::full).total_us, 1234567u);
}

// Kept open, the file is read afresh each time, and what is no pressure file is refused.
TEST(Pressure, AKeptOpenFileReadsTheFiguresAsTheyAreNow) {
  const test::TempDir dir;
  // The file written next goes into this directory, so it has to exist first.
  std::filesystem::create_directory(dir.path() / "pressure");
  const std::string idle =
      "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
      "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
  dir.write("pressure/memory", idle);
  const auto file = PressureFile::open(dir.str());
  ASSERT_TRUE(file) << file.error().message;
  // All figures of the idle file are zero, which is what a default-made Pressure holds.
  EXPECT_EQ(file->read(), Pressure{});
  // An open descriptor follows the file and not its name, so the new text has to go into the same
  // file for a kept-open reader to see it.
  dir.write("pressure/memory",
            "some avg10=1.23 avg60=0.45 avg300=0.08 total=4567890\n"
            "full avg10=0.50 avg60=0.12 avg300=0.02 total=1234567\n");
  EXPECT_EQ(file->read(), (Pressure{.some = {123, 45, 8, 4567890}, .full = {50, 12, 2, 1234567}}));
  // The first 20 bytes are "some avg10=0.00 avg6", so the next byte wanted is the '0' of avg60.
  dir.write("pressure/memory", idle.substr(0, 20));
  const std::string path = dir.str() + "/pressure/memory";
  EXPECT_EQ(file->read().error().message,
            path + ": malformed at byte 20: expected '0', found end of data");

  // Frees the name, so that a FIFO can take the file's place.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Nobody ever opens the FIFO for writing. An open for reading that waited for a writer would
  // hang here, so the refusal has to come without such a wait.
  const auto fifo = PressureFile::open(dir.str());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, path + ": not a regular file");
}

// The idle line is 47 bytes long, which gives the offsets: a missing full line is noticed at 47,
// and a byte after both lines at 94.
TEST(Pressure, RefusesWhatThePressureFileNeverHolds) {
  const std::string full = "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
  const struct {
    std::string text;
    Errc code;
    std::size_t byte;
  } cases[] = {
      {"", Errc::malformed, 0},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", Errc::malformed, 47},  // no full line
      {"some avg10=0.0 avg60=0.00 avg300=0.00 total=0\n" + full, Errc::malformed, 14},
      {"some avg10=.00 avg60=0.00 avg300=0.00 total=0\n" + full, Errc::malformed, 11},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0 \n" + full, Errc::malformed, 46},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n" + full + "x", Errc::malformed, 94},
      {"some avg10=184467440737095517.00 avg60=0.00 avg300=0.00 total=0\n" + full,
       Errc::out_of_range, 11},
  };
  // The last case overflows only when scaled to hundredths: 184467440737095517.00 becomes
  // 18446744073709551700, above the 64-bit limit of 18446744073709551615. The error points at byte
  // 11, the number's first digit.
  for (const auto& c : cases) {
    const auto pressure = parse_pressure(c.text);
    ASSERT_FALSE(pressure) << c.text;
    EXPECT_EQ(pressure.error().code, c.code) << c.text;
    EXPECT_EQ(pressure.error().byte, c.byte) << c.text << pressure.error().message;
  }
}

class PressureWatchTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps GoogleTest from running the test's body, so the tests may
  // dereference reader and watch unchecked.
  void SetUp() override {
    auto opened = Reader::open(fixture("typical").string());
    ASSERT_TRUE(opened) << opened.error().message;
    reader.emplace(std::move(*opened));
    // Registers on a descriptor the test supplies. The name "fake/memory" opens nothing; it is
    // what path() and the errors report.
    auto registered = PressureWatch::open({Stall::some, 150ms, 1s}, file.fd(), "fake/memory");
    ASSERT_TRUE(registered) << registered.error().message;
    watch.emplace(std::move(*registered));
  }

  // Declared before the watch and so destroyed after it: the watch never outlives the file it was
  // registered on.
  FakePressureFile file;
  std::optional<Reader> reader;
  std::optional<PressureWatch> watch;
};

TEST_F(PressureWatchTest, RegistersTheTriggerAsTheKernelReadsIt) {
  // The kernel overwrites the last byte it is given with a NUL: without one of ours it would read
  // a window of 100000us.
  EXPECT_EQ(file.received(), std::string("some 150000 1000000\0", 20));
  // The times go out in microseconds, threshold first, so 2s and 10s become 2000000 and 10000000.
  // The text expected below is this trigger alone, the first having been taken out by the earlier
  // received().
  const auto full = PressureWatch::open({Stall::full, 2s, 10s}, file.fd(), "fake/memory");
  ASSERT_TRUE(full) << full.error().message;
  // The length is given because a string made from the bare literal would stop at the NUL: 21
  // characters and the NUL make 22.
  EXPECT_EQ(file.received(), std::string("full 2000000 10000000\0", 22));
  EXPECT_EQ(full->trigger(), (PressureTrigger{Stall::full, 2s, 10s}));
  EXPECT_EQ(full->path(), "fake/memory");
}

TEST_F(PressureWatchTest, TakesASnapshotAtAnEventAndTimesOutWithout) {
  // Nothing has been fired yet, so the wait has to run out, and running out is a value with its
  // own wake, not an error.
  const auto quiet = watch->wait(*reader, 20ms);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(quiet->wake, Wake::timed_out);

  // Fired before the wait starts, so the event is already pending and the wait need not use up its
  // patience.
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  const auto event = watch->wait(*reader, patience);
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->wake, Wake::pressure);
  EXPECT_EQ(event->snapshot, typical);

  // Takes the pending event away. Left in place it would still be there for the next wait, which
  // with 0ms only looks once and must find nothing.
  file.quench();
  const auto after = watch->wait(*reader, 0ms);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->wake, Wake::timed_out);
}

TEST_F(PressureWatchTest, StopsFromAnotherThreadForGood) {
  // The capture is evaluated here, on the test's thread, so waiter names the thread that is about
  // to wait and not the stopper.
  std::thread stopper([&, waiter = ::gettid()] {
    // Holds stop() back until the wait is really blocked, so that it has to wake a sleeper. Not
    // fatal, so stop() is called even if this fails.
    EXPECT_TRUE(test::blocked_in_poll(waiter)) << "the wait never began";
    watch->stop();
  });
  const auto stopped = watch->wait(*reader, patience);
  // Joined before the first ASSERT: leaving the test early with a joinable thread would end the
  // whole program.
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->wake, Wake::stopped);

  file.fire();  // a stopped watch reports no more events
  // Stopping is lasting: this wait began after stop(), and with an event fired as well it still
  // has to answer stopped.
  const auto later = watch->wait(*reader, patience);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->wake, Wake::stopped);
}

TEST_F(PressureWatchTest, ReportsTheFileInError) {
  file.hang_up();  // with the trigger's text unread: a reset, which is POLLERR
  const auto gone = watch->wait(*reader, patience);
  // An error and not a wake, because there is no trigger left to wait for. poll() reports POLLERR
  // whether or not it was asked for.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Errc::unreadable);
  EXPECT_EQ(gone.error().path, "fake/memory");
  EXPECT_EQ(gone.error().message,
            "fake/memory: in error (POLLERR): the trigger is gone, or the file with it");
}

TEST_F(PressureWatchTest, PassesOnTheSnapshotsError) {
  test::TempDir dir;
  dir.copy_fixture("typical");
  auto opened = Reader::open(dir.str());
  ASSERT_TRUE(opened);
  // Broken only after the reader was opened on a good copy, so the failure comes from the snapshot
  // taken at the event. The line ends where a comma is due.
  dir.write("meminfo_sw", "Sf:1\n");
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  const auto event = watch->wait(*opened, patience);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().code, Errc::malformed);
  // The path is that of the file which failed to parse, not the watch's own "fake/memory".
  EXPECT_EQ(event.error().path, dir.str() + "/meminfo_sw");
}

// Only a place of the kernel's own says anything of the kernel: a missing file elsewhere, as
// under a --proc copy without its pressure directory, is missing like any other.
TEST(PressureWatch, NamesAMissingFileWithoutBlamingTheKernel) {
  const test::TempDir dir;
  const std::string path = dir.str() + "/pressure/memory";
  const auto watch = PressureWatch::open({Stall::some, 150ms, 2s}, path);
  ASSERT_FALSE(watch);
  // Plain unreadable and not no_psi, the code kept for a place where the absence does tell
  // something of the kernel.
  EXPECT_EQ(watch.error().code, Errc::unreadable);
  EXPECT_EQ(watch.error().os_error, ENOENT);
  EXPECT_EQ(watch.error().path, path);
  EXPECT_EQ(watch.error().message, path + ": cannot open: No such file or directory");
}

// A cgroup whose pressure file is missing, on a kernel that keeps PSI for the whole system: how
// cgroup_disable=pressure shows (the VM bench boots one; any missing name stands in for it here).
TEST(PressureWatch, SaysWhenCgroupPressureIsDisabled) {
  std::string cgroup;
  // cgroup2 is mounted at the first place when it is the only hierarchy, and at the second beside
  // version 1. The file system's magic number decides, since the directory alone may belong to
  // either version.
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs where {};
    if (::statfs(mount, &where) == 0 && where.f_type == CGROUP2_SUPER_MAGIC) cgroup = mount;
  }
  // The message expected below sends the user to /proc/pressure/memory, so it only applies where
  // that file exists.
  if (cgroup.empty() || ::access("/proc/pressure/memory", F_OK) != 0)
    GTEST_SKIP() << "no cgroup2 mount or no system-wide PSI here";
  const std::string path = cgroup + "/ramglance-test-missing.pressure";
  const auto watch = PressureWatch::open({Stall::some, 150ms, 2s}, path);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, Errc::no_psi);
  EXPECT_EQ(watch.error().os_error, ENOENT);
  EXPECT_EQ(watch.error().message,
            path +
                ": cannot open: No such file or directory: cgroup pressure is disabled on this "
                "kernel (booted with cgroup_disable=pressure); /proc/pressure/memory takes a "
                "trigger for the whole system");
}

// Drops CAP_SYS_RESOURCE, asks /proc/pressure/memory for a window no multiple of 2 s, prints
// the refusal and exits 0 if it was one.
[[noreturn]] void register_without_cap_sys_resource() {
  // Version 3 of the interface passes the capability sets as two 32-bit halves, hence the array
  // below; pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
  if (::syscall(SYS_capget, &header, caps.data()) != 0) std::_Exit(2);
  // Changes one bit in the sets just read and leaves the others alone. Clearing it in the
  // effective set is enough, as that is the set the kernel checks.
  caps[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
  if (::syscall(SYS_capset, &header, caps.data()) != 0) std::_Exit(3);
  // Opened after the drop, since what counts is the privilege with which the file was opened.
  const auto watch = PressureWatch::open({Stall::some, 150ms, 1s});
  // Each way to fail has its own exit status: 2 and 3 for the capability calls, 4 for a trigger
  // that was taken, 5 for an error of another kind.
  if (watch) std::_Exit(4);
  // The parent matches this text. stderr is unbuffered, so it gets out although _Exit may flush
  // nothing.
  std::fputs(watch.error().message.c_str(), stderr);
  std::_Exit(watch.error().code == Errc::trigger_refused ? 0 : 5);
}

// Without CAP_SYS_RESOURCE, which root in a container may lack too, the refusal says that this
// very process lacks it; a child drops it to be sure.
TEST(PressureWatch, SaysThatThisProcessLacksThePrivilege) {
  if (::access("/proc/pressure/memory", W_OK) != 0) GTEST_SKIP() << "no PSI here";
  // The statement runs in a child process, so this one keeps its capability for the tests that
  // follow. The text is a regular expression searched for in the child's stderr, which is why the
  // parentheses are escaped.
  EXPECT_EXIT(register_without_cap_sys_resource(), testing::ExitedWithCode(0),
              "/proc/pressure/memory: the kernel refused the trigger some:150ms/1s: Invalid "
              "argument: the kernel takes a window that is no multiple of 2s only from a file "
              "opened with CAP_SYS_RESOURCE, which this process lacks \\(even as root, it "
              "may\\)");
}

// A copy of /proc, as --proc reads, has no pressure file to register on: it stays as it was.
TEST(PressureWatch, LeavesAFileOutsideProcAlone) {
  test::TempDir dir;
  dir.copy_fixture("typical");
  const std::string path = dir.str() + "/pressure/memory";
  // Kept to compare at the end: the refusal has to come before anything is written, or the copy's
  // figures would be overwritten with the trigger's text.
  const std::string before = test::read_file(path);
  const auto watch = PressureWatch::open({Stall::some, 150ms, 1s}, path);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, Errc::no_psi);
  EXPECT_EQ(watch.error().path, path);
  EXPECT_EQ(watch.error().message,
            path +
                ": not a pressure file: it is on neither proc nor cgroup2, and a trigger written "
                "to it would overwrite it");
  EXPECT_EQ(test::read_file(path), before);
}

// A kernel that takes no trigger without CAP_SYS_RESOURCE answers EPERM, as a write-sealed memfd
// does.
TEST(PressureWatch, ReportsARefusalForWantOfPrivilege) {
  // MFD_ALLOW_SEALING is needed for the seal below, as a memfd made without it refuses new seals.
  const int fd = ::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  // A window of 2s, so that the rule about multiples of 2s cannot be the reason given. The
  // descriptor is passed in directly, and the refusal has to come from the write itself.
  const auto watch = PressureWatch::open({Stall::some, 150ms, 2s}, fd, "sealed");
  ::close(fd);
  // The descriptor is closed by now, so a failed check leaves nothing open.
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, Errc::trigger_refused);
  EXPECT_EQ(watch.error().os_error, EPERM);
  EXPECT_EQ(watch.error().message,
            "sealed: the kernel refused the trigger some:150ms/2s: Operation not permitted: this "
            "kernel takes no trigger from a file opened without CAP_SYS_RESOURCE");
}

// What every kernel refuses, whatever the privilege: the VM bench tries the rest on 6.1 and 6.12.
TEST(PressureWatch, ReportsWhatTheKernelRefuses) {
  const char* const path = "/proc/pressure/memory";
  // Opened for writing as well, because a trigger is registered by a write; a host that does not
  // allow it skips the test.
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no PSI here to write a trigger to";
  // 20s is a multiple of 2s, so only the upper limit of 10s can be at fault. This call opens the
  // path itself, which leaves fd without a trigger for the second half of the test.
  const auto too_long = PressureWatch::open({Stall::some, 1s, 20s}, path);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, Errc::trigger_refused);
  EXPECT_EQ(too_long.error().os_error, EINVAL);
  EXPECT_EQ(too_long.error().path, path);
  EXPECT_EQ(too_long.error().message,
            std::string(path) +
                ": the kernel refused the trigger some:1s/20s: Invalid argument: the window "
                "exceeds 10s, the longest the kernel takes");

  // One trigger an open file: a second watch on a duplicate of it is refused.
  const auto first = PressureWatch::open({Stall::full, 1s, 2s}, fd, path);
  // The first watch is still alive and holds its trigger. Duplicated descriptors share one open
  // file, so the kernel answers EBUSY, although opening the path anew would give a file with room
  // for a trigger of its own.
  const auto second = PressureWatch::open({Stall::full, 1s, 2s}, fd, path);
  ::close(fd);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Errc::trigger_refused);
  EXPECT_EQ(second.error().os_error, EBUSY);
  EXPECT_EQ(second.error().message,
            std::string(path) +
                ": the kernel refused the trigger full:1s/2s: Device or resource busy: this open "
                "file holds a trigger already");
}

}  // namespace
}  // namespace ramglance
