// The reader on fixture files: what it reads, what it refuses, and the descriptors it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using test::TempDir;
using test::typical;

// The directory iterator holds a descriptor of its own while it walks, and that one is counted
// too, so only differences between two results mean anything.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

class ReaderTest : public testing::Test {
 protected:
  void SetUp() override { dir.copy_fixture("typical"); }

  // What reading the entries of `dir` says, when one of them holds CONTENT.
  Error error_with(std::string_view entry, std::string_view content) const {
    // The text is written before the open, yet the open is expected to succeed whatever it says:
    // content is judged when it is read, not when the file is opened.
    dir.write(entry, content);
    const auto reader = Reader::open(dir.str());
    EXPECT_TRUE(reader) << reader.error().message;
    const auto snapshot = reader->snapshot();
    EXPECT_FALSE(snapshot) << entry;
    // A snapshot that wrongly succeeds has no error to hand over, so the caller gets a default
    // Error and its own checks still run.
    return snapshot ? Error{} : snapshot.error();
  }

  std::string path(std::string_view entry) const { return (dir.path() / entry).string(); }

  TempDir dir;
};

TEST_F(ReaderTest, ReadsEveryEntry) {
  const auto reader = Reader::open(dir.str());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->snapshot(), typical);
  EXPECT_EQ(reader->read_ramglance(), (MemoryReport{1234567, 3456789, 2222222}));
  EXPECT_EQ(reader->read_meminfo_sw(), (SwapReport{2097152, 1987654}));
  EXPECT_EQ(reader->read_meminfo_size(), 7864320u);
  EXPECT_EQ(reader->read_meminfo_spec(), 8388608u);
}

TEST_F(ReaderTest, EveryReadStartsAtOffsetZeroAndSeesTheCurrentText) {
  const auto reader = Reader::open(dir.str());
  ASSERT_TRUE(reader);
  // A first read moves things on, so a reader that went on from its old file position, or kept the
  // old text, would fail the checks below.
  ASSERT_TRUE(reader->snapshot());
  dir.write("ramglance", "Fr:1,Av:2,Fc:3\n");
  EXPECT_EQ(reader->read_ramglance(), (MemoryReport{1, 2, 3}));
  // The largest value 64 bits hold is still a good number; ALongNumberIsOutOfRange covers what
  // lies beyond.
  dir.write("ramglance", "Fr:18446744073709551615,Av:2,Fc:3\n");
  EXPECT_EQ(reader->read_ramglance(), (MemoryReport{UINT64_MAX, 2, 3}));
}

TEST_F(ReaderTest, KeepsItsDescriptorsOpenAndOpensNothingToPoll) {
  const std::size_t before = open_descriptors();
  {
    const auto reader = Reader::open(dir.str());
    ASSERT_TRUE(reader);
    // One descriptor for each entry and nothing more: none is left open on the directory itself.
    EXPECT_EQ(open_descriptors(), before + 4);
    for (const char* entry : {"ramglance", "meminfo_sw", "meminfo_size", "meminfo_spec"}) {
      // Removing a file takes away only its name. A reader that opened its paths again for each
      // poll would fail from here on.
      std::filesystem::remove(dir.path() / entry);
    }
    EXPECT_EQ(reader->snapshot(), typical);  // through the descriptors of the removed files
    EXPECT_EQ(open_descriptors(), before + 4);
  }
  // The reader went out of scope with the block, and its destructor gave all four descriptors
  // back.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ReaderTest, MovesItsDescriptors) {
  auto reader = Reader::open(dir.str());
  ASSERT_TRUE(reader);
  Reader moved = std::move(*reader);
  EXPECT_EQ(moved.snapshot(), typical);

  TempDir other;
  other.copy_fixture("typical");
  // A size unlike the fixture's 7864320 tells which reader's files are being read after the
  // assignment.
  other.write("meminfo_size", "1\n");
  auto replaced = Reader::open(other.str());
  ASSERT_TRUE(replaced);
  // Here moved and replaced hold four descriptors each, and both sets are in this count.
  const std::size_t before = open_descriptors();
  moved = std::move(*replaced);
  // The assignment must close the four that moved held and take over the four of replaced. Were
  // the old ones leaked, the count would stay the same; were the new ones closed too, the read
  // below would fail.
  EXPECT_EQ(open_descriptors(), before - 4);
  EXPECT_EQ(moved.read_meminfo_size(), 1u);
}

TEST_F(ReaderTest, OneMissingEntryIsNamedByItsPath) {
  const std::size_t before = open_descriptors();
  std::filesystem::remove(dir.path() / "meminfo_spec");
  const auto reader = Reader::open(dir.str());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, Errc::unreadable);
  EXPECT_EQ(reader.error().os_error, ENOENT);
  EXPECT_EQ(reader.error().path, path("meminfo_spec"));
  EXPECT_EQ(reader.error().message,
            path("meminfo_spec") + ": cannot open: No such file or directory");
  EXPECT_EQ(open_descriptors(), before);  // the three opened before are closed again
}

TEST_F(ReaderTest, NoEntryAtAllMeansTheModuleIsNotLoaded) {
  for (const char* entry : {"ramglance", "meminfo_sw", "meminfo_size", "meminfo_spec"}) {
    std::filesystem::remove(dir.path() / entry);
  }
  const auto reader = Reader::open(dir.str() + "//");  // named without doubled slashes
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, Errc::not_loaded);
  // The message gives the directory as the caller spelled it, slashes at the end included. Only
  // the paths of entries are joined without them.
  EXPECT_EQ(reader.error().message, dir.str() +
                                        "//: none of ramglance, meminfo_sw, meminfo_size and "
                                        "meminfo_spec exists: is the ramglance module loaded?");
}

// "Not loaded" is decided from all four: any one left alone makes the first missing one unreadable.
TEST_F(ReaderTest, AnyOneEntryLeftMeansLoaded) {
  constexpr std::array<const char*, 4> entries{"ramglance", "meminfo_sw", "meminfo_size",
                                               "meminfo_spec"};
  for (const char* kept : entries) {
    // A new empty directory on each turn, so that the copied entry is the only one there.
    const TempDir alone;
    std::filesystem::copy_file(dir.path() / kept, alone.path() / kept);
    const auto reader = Reader::open(alone.str());
    ASSERT_FALSE(reader) << kept;
    EXPECT_EQ(reader.error().code, Errc::unreadable) << kept;
    // Entries are tried in array order. With "ramglance" kept, the first one missing is
    // "meminfo_sw"; with any other kept, it is "ramglance". Comparing pointers is enough, as kept
    // is copied from this very array.
    const char* first_missing = kept == entries[0] ? entries[1] : entries[0];
    EXPECT_EQ(reader.error().path, (alone.path() / first_missing).string()) << kept;
  }
}

TEST_F(ReaderTest, NamesEntriesWithoutDoubledSlashes) {
  std::filesystem::remove(dir.path() / "ramglance");
  const auto reader = Reader::open(dir.str() + "//");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message, path("ramglance") + ": cannot open: No such file or directory");
}

// None of the entries exists here either, but the directory's own absence is told apart from a
// module that is not loaded: the code is unreadable, and the path is the directory's.
TEST_F(ReaderTest, AMissingDirectoryIsUnreadable) {
  const auto reader = Reader::open(path("nowhere"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, Errc::unreadable);
  EXPECT_EQ(reader.error().os_error, ENOENT);
  EXPECT_EQ(reader.error().path, path("nowhere"));
  EXPECT_EQ(reader.error().message,
            path("nowhere") + ": cannot open directory: No such file or directory");
}

// A FIFO would block an open for reading until a writer comes; a directory reads as EISDIR.
TEST_F(ReaderTest, RefusesAnEntryThatIsNoRegularFileWithoutHanging) {
  // The first and the last entry in the order of opening, so the check is seen to hold at both
  // ends.
  for (const char* entry : {"ramglance", "meminfo_spec"}) {
    TempDir fifo_dir;
    fifo_dir.copy_fixture("typical");
    const std::string fifo = (fifo_dir.path() / entry).string();
    // The copied file has to go first, since mkfifo fails where the name is already taken.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // If the open does block, this reports a failure after the patience and frees the call, so the
    // test program does not hang.
    const auto reader = test::without_blocking([&] { return Reader::open(fifo_dir.str()); }, fifo);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code, Errc::unreadable);
    EXPECT_EQ(reader.error().message, fifo + ": not a regular file");
  }
  std::filesystem::remove(dir.path() / "meminfo_sw");
  // Opening a directory for reading succeeds on Linux, so this message can only come from looking
  // at the file's type, not from a failed open.
  std::filesystem::create_directory(dir.path() / "meminfo_sw");
  const auto reader = Reader::open(dir.str());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message, path("meminfo_sw") + ": not a regular file");
}

TEST_F(ReaderTest, OpensASubsetOfTheEntries) {
  // The two entries not asked for are taken away, so the open below succeeds only if it leaves
  // them alone.
  std::filesystem::remove(dir.path() / "meminfo_sw");
  std::filesystem::remove(dir.path() / "meminfo_spec");
  const std::size_t before = open_descriptors();
  const auto reader = Reader::open(dir.str(), ramglance_entry | meminfo_size_entry);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(open_descriptors(), before + 2);
  EXPECT_EQ(reader->read_ramglance(), (MemoryReport{1234567, 3456789, 2222222}));
  EXPECT_EQ(reader->read_meminfo_size(), 7864320u);
  // An entry outside the chosen set gives an error that names its path, with EBADF as if a closed
  // descriptor had been read. It is not opened on demand.
  const auto unopened = reader->read_meminfo_sw();
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().os_error, EBADF);
  EXPECT_EQ(unopened.error().message, path("meminfo_sw") + ": not opened: Bad file descriptor");
}

TEST_F(ReaderTest, ReadsTheMarketedSizeOnce) {
  const auto reader = Reader::open(dir.str());
  ASSERT_TRUE(reader);
  // This first snapshot reads the marketed size, which the reader then keeps for later ones.
  ASSERT_EQ(reader->snapshot(), typical);
  // No number can be parsed from this text, so a snapshot that read the file again would fail
  // instead of giving the old size.
  dir.write("meminfo_spec", "changed");
  dir.write("meminfo_size", "1\n");
  const auto snapshot = reader->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->marketed_total, typical.marketed_total);
  EXPECT_EQ(snapshot->usable_total, 1u);
  EXPECT_FALSE(reader->read_meminfo_spec());  // a read of its own still reads the file

  dir.write("meminfo_spec", "MemTotal:       4194304 KB\n");
  EXPECT_EQ(reader->read_meminfo_spec(), 4194304u);
  // After a read of its own has succeeded, the snapshot gives the new size, 4194304 in place of
  // 8388608.
  EXPECT_EQ(reader->snapshot()->marketed_total, 4194304u);
}

TEST_F(ReaderTest, AnEmptyEntryIsMalformed) {
  const Error error = error_with("meminfo_size", "");
  EXPECT_EQ(error.code, Errc::malformed);
  EXPECT_EQ(error.message,
            path("meminfo_size") + ": malformed at byte 0: expected a digit, found end of data");
}

TEST_F(ReaderTest, ATruncatedEntryIsMalformed) {
  // "Fr:1234567," takes 11 bytes and "Av:34" five more, so the data ends at byte 16. The cut
  // number 34 passes as whole; it is the missing comma that gives the cut away.
  const Error error = error_with("ramglance", "Fr:1234567,Av:34");
  EXPECT_EQ(error.code, Errc::malformed);
  EXPECT_EQ(error.message,
            path("ramglance") + ": malformed at byte 16: expected ',', found end of data");
}

TEST_F(ReaderTest, AnEmbeddedNulIsMalformed) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal. Made from a plain char pointer, the view
  // would end at the NUL, after "Sf:20", and the test would only see a truncated entry.
  const Error error = error_with("meminfo_sw",
                                 "Sf:20\0"
                                 "97152,As:1987654\n"sv);
  EXPECT_EQ(error.code, Errc::malformed);
  EXPECT_EQ(error.byte, 5u);
  EXPECT_EQ(error.message,
            path("meminfo_sw") + ": malformed at byte 5: expected ',', found a NUL byte");
}

TEST_F(ReaderTest, TextPastTheLongestLineIsCaughtWhereItStarts) {
  const std::string line =
      "Fr:18446744073709551615,Av:18446744073709551615,Fc:18446744073709551615\n";
  // Each field is 3 bytes of name and 20 digits, 69 in all; two commas and the newline make 72.
  // The extra text therefore starts at byte 72, and the error points there however much follows.
  const Error error = error_with("ramglance", line + std::string(10000, 'x'));
  EXPECT_EQ(error.code, Errc::malformed);
  EXPECT_EQ(error.message,
            path("ramglance") + ": malformed at byte 72: expected end of data, found 'x'");
}

TEST_F(ReaderTest, ALongNumberIsOutOfRange) {
  // "MemTotal:" and seven blanks take 16 bytes. The error gives the byte where the number starts,
  // not the digit at which it grows too large.
  const Error error = error_with("meminfo_spec", "MemTotal:       " + std::string(10000, '9'));
  EXPECT_EQ(error.code, Errc::out_of_range);
  EXPECT_EQ(error.message, path("meminfo_spec") +
                               ": number out of range at byte 16: more than 18446744073709551615");
}

TEST_F(ReaderTest, ManyThreadsMayReadAtOnce) {
  const auto reader = Reader::open(dir.str());
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so the references to its elements stay
  // valid, and each thread adds to a counter of its own.
  std::vector<int> good(8);
  for (int& count : good) {
    threads.emplace_back([&reader, &count] {
      // The reader is shared without a lock. A comparison that holds adds 1, so a thread whose
      // reads were all right ends at 200.
      for (int i = 0; i < 200; ++i) count += reader->snapshot() == typical;
    });
  }
  // The counters are read only after every thread has been joined, which is what makes reading
  // them free of a race.
  for (std::thread& thread : threads) thread.join();
  for (const int count : good) EXPECT_EQ(count, 200);
}

TEST(ReaderOnThisHost, SaysTheModuleIsNotLoadedWhenItIsNot) {
  if (std::filesystem::exists("/proc/ramglance")) GTEST_SKIP() << "the module is loaded here";
  // With no arguments the reader looks in /proc, as the message below shows.
  const auto reader = Reader::open();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, Errc::not_loaded);
  EXPECT_EQ(reader.error().message,
            "/proc: none of ramglance, meminfo_sw, meminfo_size and meminfo_spec exists: is the "
            "ramglance module loaded?");
}

}  // namespace
}  // namespace ramglance
