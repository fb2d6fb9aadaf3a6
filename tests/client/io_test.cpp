// The reads the client makes, seen through stand-ins for read and pread that can return one byte
// at a time and fail with EINTR, as a slow or FUSE file may. A binary of its own, since it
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

std::atomic<bool> stingy{false};  // one byte per call, every other call interrupted
std::atomic<unsigned> preads{0};
std::atomic<unsigned> interrupted{0};

// Whether this call of a stingy read is the interrupted one; otherwise COUNT becomes 1.
bool interrupt(std::size_t& count) {
  static std::atomic<unsigned> calls{0};
  if (!stingy) return false;
  if (calls++ % 2 == 0) {
    ++interrupted;
    errno = EINTR;
    return true;
  }
  count = std::min<std::size_t>(count, 1);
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

class StingyReads {
 public:
  StingyReads() { stingy = true; }
  ~StingyReads() { stingy = false; }
};

TEST(Io, ReadsEntriesWholeThroughShortAndInterruptedReads) {
  const auto reader = Reader::open(test::fixture("typical").string());
  ASSERT_TRUE(reader);
  const auto expected = reader->snapshot();
  ASSERT_TRUE(expected) << expected.error().message;
  const unsigned before = interrupted;
  const StingyReads stingy_reads;
  EXPECT_EQ(reader->snapshot(), *expected);
  EXPECT_EQ(reader->read_meminfo_spec(), expected->marketed_total);
  EXPECT_GT(interrupted, before);
}

TEST(Io, ReadsMeminfoWholeThroughShortAndInterruptedReads) {
  const auto expected = read_meminfo(test::fixture("typical").string());
  ASSERT_TRUE(expected) << expected.error().message;
  const auto reader = Reader::open(test::fixture("typical").string(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  const auto snapshot = reader->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const StingyReads stingy_reads;
  EXPECT_EQ(read_meminfo(test::fixture("typical").string()), *expected);
  // A line cut short by a read is no error while more of the file is to come.
  EXPECT_EQ(reader->snapshot(), *snapshot);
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

// From /proc/meminfo a snapshot is one pread: the lines it needs are whole in the first, so no
// pread looks for the end of the file, which would run the kernel's report again.
TEST(Io, AMeminfoSnapshotIsOnePread) {
  const auto reader = Reader::open(test::fixture("typical").string(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  const unsigned before = preads;
  ASSERT_TRUE(reader->snapshot());
  EXPECT_EQ(preads - before, 1u);
}

}  // namespace
}  // namespace ramglance
