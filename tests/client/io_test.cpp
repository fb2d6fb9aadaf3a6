// The reads the client makes, seen through stand-ins for read and pread that can fail with EINTR
// and return one byte at a time, as a slow or FUSE file may. A binary of its own, since it
// replaces those two functions for the whole program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace {

std::atomic<bool> interrupting{false};  // every other call interrupted
std::atomic<bool> stingy{false};        // and the others one byte each
std::atomic<unsigned> preads{0};
std::atomic<unsigned> interrupted{0};

// Whether this call of a stingy read is the interrupted one; otherwise COUNT becomes 1.
bool interrupt(std::size_t& count) {
  static std::atomic<unsigned> calls{0};
  if (!interrupting) return false;
  if (calls++ % 2 == 0) {
    ++interrupted;
    errno = EINTR;
    return true;
  }
  if (stingy) count = std::min<std::size_t>(count, 1);
  return false;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, void*, std::size_t)>(::dlsym(RTLD_NEXT, "read"));
  if (interrupt(count)) return -1;
  return real(fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, void*, std::size_t, off_t)>(::dlsym(RTLD_NEXT, "pread"));
  ++preads;
  if (interrupt(count)) return -1;
  return real(fd, buffer, count, offset);
}

namespace ramglance {
namespace {

class InterruptedReads {
 public:
  explicit InterruptedReads(bool one_byte_each) {
    stingy = one_byte_each;
    interrupting = true;
  }
  ~InterruptedReads() { interrupting = stingy = false; }
};

TEST(Io, ReadsEntriesWholeThroughShortAndInterruptedReads) {
  const auto reader = Reader::open(test::fixture("typical").string());
  ASSERT_TRUE(reader);
  const auto expected = reader->snapshot();
  ASSERT_TRUE(expected) << expected.error().message;
  const unsigned before = interrupted;
  const InterruptedReads stingy_reads(true);
  EXPECT_EQ(reader->snapshot(), *expected);
  EXPECT_EQ(reader->read_meminfo_spec(), expected->marketed_total);
  EXPECT_GT(interrupted, before);
}

TEST(Io, ReadsMeminfoWholeThroughShortAndInterruptedReads) {
  const auto expected = read_meminfo(test::fixture("typical").string());
  ASSERT_TRUE(expected) << expected.error().message;
  const InterruptedReads stingy_reads(true);
  // A line cut short by a read is no error while more of the file is to come.
  EXPECT_EQ(read_meminfo(test::fixture("typical").string()), *expected);
}

// The kept-open /proc/meminfo takes a pread shorter than asked for its end, as the kernel's
// report is, so only interrupted preads are retried, of a file longer than its buffer too.
TEST(Io, ReadsAMeminfoSnapshotThroughInterruptedPreads) {
  test::TempDir dir;
  dir.copy_fixture("typical");
  std::string text = test::read_file(dir.path() / "meminfo");
  for (int i = 0; text.size() < 20000; ++i)
    text.append("Other").append(std::to_string(i) + ": 1 kB\n");
  dir.write("meminfo", text);
  const auto reader = Reader::open(dir.str(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  const auto expected = reader->snapshot();
  ASSERT_TRUE(expected) << expected.error().message;
  const unsigned before = interrupted;
  const InterruptedReads interrupted_reads(false);
  EXPECT_EQ(reader->snapshot(), *expected);
  EXPECT_GT(interrupted, before);
}

// Once the marketed size is known, a snapshot is one pread of each live entry: no pread to find
// the end of a line already whole, none of the marketed size.
TEST(Io, ASnapshotIsThreePreads) {
  const auto reader = Reader::open(test::fixture("typical").string());
  ASSERT_TRUE(reader);
  unsigned before = preads;
  ASSERT_TRUE(reader->snapshot());
  EXPECT_EQ(preads - before, 4u);
  before = preads;
  ASSERT_TRUE(reader->snapshot());
  EXPECT_EQ(preads - before, 3u);
}

// From /proc/meminfo a snapshot is one pread: one shorter than asked holds the whole file, so no
// pread looks for its end.
TEST(Io, AMeminfoSnapshotIsOnePread) {
  const auto reader = Reader::open(test::fixture("typical").string(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  const unsigned before = preads;
  ASSERT_TRUE(reader->snapshot());
  EXPECT_EQ(preads - before, 1u);
}

}  // namespace
}  // namespace ramglance
