// The reader's sources: the module's entries, /proc/meminfo, and the fallback from one to the
// other.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using test::TempDir;

// The snapshot that the fixture "typical"'s meminfo gives, each value unlike the others, so that
// one taken from the wrong line shows.
constexpr Snapshot typical_meminfo{.free = 1234559,
                                   .available = 3456789,
                                   .file_lru = 1111111 + 1111115,
                                   .swap_free = 2097152,
                                   .anon_lru = 987654 + 1000012,
                                   .usable_total = 7864320,
                                   .marketed_total = 8388608};

void remove_entries(const TempDir& dir) {
  // An entry that is already gone is no error to remove(). The directory's meminfo stays, so a
  // reader may still fall back to it.
  for (const char* entry : {"ramglance", "meminfo_sw", "meminfo_size", "meminfo_spec"}) {
    std::filesystem::remove(dir.path() / entry);
  }
}

class SourceTest : public testing::Test {
 protected:
  // Each test works on a fixture object of its own, so it may change or delete the files copied
  // here.
  void SetUp() override { dir.copy_fixture("typical"); }

  std::string path(std::string_view name) const { return (dir.path() / name).string(); }

  TempDir dir;
};

TEST_F(SourceTest, MeminfoGivesTheSnapshotOfItsLines) {
  // The directory holds the module's entries as well, so these values show that an explicit choice
  // passes over entries that could be read.
  const auto reader = Reader::open(dir.str(), SourceChoice::meminfo);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->source(), DataSource::meminfo);
  // Meminfo was asked for, so there is no error to keep: fallback() is set only when the reader
  // had to give up the entries.
  EXPECT_FALSE(reader->fallback());
  EXPECT_EQ(reader->snapshot(), typical_meminfo);
  // The reports are assembled from the same lines as the snapshot: the last value is the sum of
  // two of them, 1111111 + 1111115 = 2222226. Likewise 987654 + 1000012 = 1987666 in the swap
  // report.
  EXPECT_EQ(reader->read_ramglance(), (MemoryReport{1234559, 3456789, 2222226}));
  EXPECT_EQ(reader->read_meminfo_sw(), (SwapReport{2097152, 1987666}));
  EXPECT_EQ(reader->read_meminfo_size(), 7864320u);
  EXPECT_EQ(reader->read_meminfo_spec(), 8388608u);
}

// The file stays open: each snapshot reads the text it holds then, its marketed size too.
TEST_F(SourceTest, MeminfoIsReadAfreshThroughTheSameDescriptor) {
  const auto reader = Reader::open(dir.str(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  // A first snapshot is taken before the change, so that a value kept from it would show below.
  ASSERT_TRUE(reader->snapshot());
  // With the name gone, a reader that opened the path again would fail. The open descriptor still
  // refers to the renamed file, whose text is then changed in place.
  std::filesystem::rename(path("meminfo"), path("moved"));
  std::string text = test::read_file(path("moved"));
  text.replace(text.find("7864320"), 7, "8388609");
  dir.write("moved", text);
  const auto snapshot = reader->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->usable_total, 8388609u);
  // 8 GiB is 8388608 KiB, and the new total is one more, so the marketed size goes up to 12 GiB.
  // The old 7864320 gave 8 GiB.
  EXPECT_EQ(snapshot->marketed_total, 12u << 20);
}

TEST_F(SourceTest, MeminfoErrorsNameTheFileAndTheLine) {
  std::string text = test::read_file(path("meminfo"));
  // Cuts from SwapFree up to the start of Dirty, which relies on Dirty coming later in the
  // fixture's text.
  text.erase(text.find("SwapFree:"), text.find("Dirty:") - text.find("SwapFree:"));
  dir.write("meminfo", text);
  const auto reader = Reader::open(dir.str(), SourceChoice::meminfo);
  // Opening succeeds although a line is missing: the text is parsed when a value is asked for.
  ASSERT_TRUE(reader);
  const auto snapshot = reader->snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().code, Errc::malformed);
  EXPECT_EQ(snapshot.error().message, path("meminfo") + ": no SwapFree line");
  // The memory report holds no swap value, yet it fails with the same message, since a missing
  // line fails the reading as a whole.
  EXPECT_EQ(reader->read_ramglance().error().message, snapshot.error().message);

  // The first line takes bytes 0 to 27 with its newline. "MemFree:" and nine blanks reach byte 44,
  // and "12" fills 45 and 46, which puts the x at 47.
  dir.write("meminfo", "MemTotal:        7864320 kB\nMemFree:         12x4559 kB\n");
  EXPECT_EQ(reader->snapshot().error().message,
            path("meminfo") + ": malformed at byte 47: expected a blank, found 'x'");

  std::filesystem::remove(path("meminfo"));
  const auto missing = Reader::open(dir.str(), SourceChoice::meminfo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, path("meminfo") + ": cannot open: No such file or directory");
}

// Past the first pread's 8 KiB too a snapshot reads to the end of the file: a line it needs is
// found there, and a key given twice there is refused.
TEST_F(SourceTest, MeminfoIsReadToItsEnd) {
  const std::string typical_text = test::read_file(path("meminfo"));
  const std::size_t mem_total = typical_text.find("MemTotal:");
  // One past the newline, so that the whole line is cut out and can be appended elsewhere
  // unchanged.
  const std::size_t mem_total_end = typical_text.find('\n', mem_total) + 1;
  std::string without_mem_total = typical_text;
  without_mem_total.erase(mem_total, mem_total_end - mem_total);
  // A view of the untouched original, not of the copy the line was erased from, so it stays valid
  // through the loop.
  const std::string_view mem_total_line =
      std::string_view(typical_text).substr(mem_total, mem_total_end - mem_total);
  // One reader serves both sizes, so the file also grows under a descriptor that is already open.
  const auto reader = Reader::open(dir.str(), SourceChoice::meminfo);
  ASSERT_TRUE(reader);
  // From a few lines past the first pread to several times the buffer.
  for (const std::size_t others : {std::size_t{8192}, std::size_t{40000}}) {
    std::string lines;
    // The number gives each filler line a key of its own, so that MemTotal is the one key that
    // occurs twice below.
    for (int i = 0; lines.size() < others; ++i)
      lines.append("Other").append(std::to_string(i) + ":    1 kB\n");
    SCOPED_TRACE(others);

    dir.write("meminfo", without_mem_total + lines + std::string(mem_total_line));
    EXPECT_EQ(reader->snapshot(), typical_meminfo);

    const std::string twice = typical_text + lines;
    dir.write("meminfo", twice + std::string(mem_total_line));
    const auto snapshot = reader->snapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().code, Errc::malformed);
    // The second MemTotal line starts at twice.size(). Its key has 8 letters, so the reported byte
    // is that of the colon.
    EXPECT_EQ(snapshot.error().message, path("meminfo") + ": malformed at byte " +
                                            std::to_string(twice.size() + 8) +
                                            ": a second MemTotal line");
  }
}

TEST_F(SourceTest, EitherReadsTheEntriesWhereAllOpen) {
  const auto reader = Reader::open(dir.str(), SourceChoice::either);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->source(), DataSource::module);
  EXPECT_FALSE(reader->fallback());
  EXPECT_EQ(reader->snapshot(), test::typical);
}

// Whatever keeps an entry from opening, the reader falls back and keeps the entries' error.
TEST(Source, EitherFallsBackToMeminfoAndSaysWhy) {
  struct Case {
    const char* name;
    // A plain function pointer takes both remove_entries and the lambdas, which capture nothing.
    void (*break_entries)(const TempDir&);
    Errc code;
    // Only the end is compared, because a message may begin with the path of the temporary
    // directory, which differs between cases.
    std::string_view message_end;
  };
  const Case cases[] = {
      {"no entry", remove_entries, Errc::not_loaded, "is the ramglance module loaded?"},
      {"one missing", [](const TempDir& d) { std::filesystem::remove(d.path() / "meminfo_spec"); },
       Errc::unreadable, "meminfo_spec: cannot open: No such file or directory"},
      {"no regular file",
       [](const TempDir& d) {
         std::filesystem::remove(d.path() / "ramglance");
         // A directory under the entry's name exists but is no regular file, which gives an error
         // unlike that of a missing entry.
         std::filesystem::create_directory(d.path() / "ramglance");
       },
       Errc::unreadable, "ramglance: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the damage of one from adding to the next.
    TempDir broken;
    broken.copy_fixture("typical");
    c.break_entries(broken);
    const auto reader = Reader::open(broken.str(), SourceChoice::either);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->source(), DataSource::meminfo);
    // Has to stop the test when it is empty, since the lines below dereference it.
    ASSERT_TRUE(reader->fallback());
    EXPECT_EQ(reader->fallback()->code, c.code);
    EXPECT_TRUE(reader->fallback()->message.ends_with(c.message_end))
        << reader->fallback()->message;
    // Holds even where three of the four entries are intact: the values all come from meminfo,
    // with none mixed in from the entries.
    EXPECT_EQ(reader->snapshot(), typical_meminfo);
  }
}

TEST_F(SourceTest, TheModuleAloneStillFailsWithoutItsEntries) {
  remove_entries(dir);
  // The unary plus turns each lambda into a function pointer. Two lambdas have different types,
  // and the braced list needs one. The first opens without a choice, which shows that the module
  // is the default.
  for (const auto open :
       {+[](const std::string& d) { return Reader::open(d); },
        +[](const std::string& d) { return Reader::open(d, SourceChoice::module); }}) {
    const auto reader = open(dir.str());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code, Errc::not_loaded);
  }
}

TEST_F(SourceTest, EitherWithNeitherSourceNamesBoth) {
  remove_entries(dir);
  std::filesystem::remove(path("meminfo"));
  const auto reader = Reader::open(dir.str(), SourceChoice::either);
  ASSERT_FALSE(reader);
  // The code and the path are those of meminfo, the source tried last. The entries' error survives
  // only as the text in parentheses.
  EXPECT_EQ(reader.error().code, Errc::unreadable);
  EXPECT_EQ(reader.error().path, path("meminfo"));
  EXPECT_EQ(reader.error().message,
            path("meminfo") + ": cannot open: No such file or directory (and the module's " +
                "entries: " + dir.str() +
                ": none of ramglance, meminfo_sw, meminfo_size and meminfo_spec exists: is the "
                "ramglance module loaded?)");
}

}  // namespace
}  // namespace ramglance
