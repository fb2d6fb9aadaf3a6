// The /proc/meminfo counterparts: parsed from fixture text and read from this host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using test::TempDir;

// What the typical fixture must parse to, shared by the tests that parse or read it. Each LRU
// field is the sum of an Active and an Inactive line, so file_lru is 2222226 and anon_lru 1987666.
// A change to the fixture's Active values, 1111111 and 987654, also moves the limits in
// RefusesASumPastTheRange.
constexpr Meminfo typical{.free = 1234559,
                          .available = 3456789,
                          .file_lru = 1111111 + 1111115,
                          .swap_free = 2097152,
                          .anon_lru = 987654 + 1000012,
                          .usable_total = 7864320};

// Comparing the result with a plain Meminfo also fails when the result holds an error, so no
// separate check for success is needed.
TEST(Meminfo, ParsesTheLinesItNeedsAndSkipsTheRest) {
  EXPECT_EQ(parse_meminfo(test::read_file(test::fixture("typical/meminfo"))), typical);
}

// The expected fields all differ, so a value stored in the wrong field shows. The pairs add up
// across lines: 3 + 4 gives file_lru 7, and 6 + 7 gives anon_lru 13.
TEST(Meminfo, NeedsNoParticularOrder) {
  EXPECT_EQ(parse_meminfo("SwapFree: 5 kB\nActive(file): 3 kB\nInactive(file): 4 kB\n"
                          "Active(anon): 6 kB\nInactive(anon): 7 kB\nMemAvailable: 2 kB\n"
                          "MemFree: 1 kB\nMemTotal: 9 kB\n"),
            (Meminfo{.free = 1,
                     .available = 2,
                     .file_lru = 7,
                     .swap_free = 5,
                     .anon_lru = 13,
                     .usable_total = 9}));
}

// The eight lines behind the six fields of Meminfo, since each LRU field takes two. The tests that
// loop over them edit the fixture through line_of, so the fixture must hold every one.
constexpr std::string_view keys[] = {"MemTotal",     "MemFree",       "MemAvailable",
                                     "SwapFree",     "Active(anon)",  "Inactive(anon)",
                                     "Active(file)", "Inactive(file)"};

// Where KEY's line starts in TEXT, which has it.
std::size_t line_of(std::string_view text, std::string_view key) {
  // The leading newline ties the match to the start of a line; the first line has none before it
  // and is checked on its own. For an absent key, find gives npos and npos + 1 wraps to 0, which
  // would pass for the first line, hence the precondition.
  std::string start = "\n";
  start.append(key).append(":");
  return text.starts_with(start.substr(1)) ? 0 : text.find(start) + 1;
}

// TEXT with the value of KEY's line, which it has, replaced by VALUE.
std::string with_value(std::string text, std::string_view key, std::string_view value) {
  // Only the digits are replaced: from the first non-blank after the colon up to the blank before
  // the unit. With value 0, "MemFree:   12 kB" becomes "MemFree:   0 kB", so the layout stays
  // valid.
  const std::size_t number = text.find_first_not_of(' ', text.find(':', line_of(text, key)) + 1);
  return text.replace(number, text.find(' ', number) - number, value);
}

// Each of the eight, never taken as 0.
TEST(Meminfo, SaysWhichLineIsMissing) {
  const std::string typical_text = test::read_file(test::fixture("typical/meminfo"));
  for (const std::string_view key : keys) {
    std::string text = typical_text;
    const std::size_t line = line_of(text, key);
    // The + 1 takes the newline along, so no empty line is left behind.
    text.erase(line, text.find('\n', line) + 1 - line);
    const auto meminfo = parse_meminfo(text);
    ASSERT_FALSE(meminfo) << key;
    EXPECT_EQ(meminfo.error().code, Errc::malformed);
    // A line is known to be missing only once the whole text has been read, so the error's byte is
    // the end of the text.
    EXPECT_EQ(meminfo.error().byte, text.size());
    EXPECT_EQ(meminfo.error().message, "no " + std::string(key) + " line");
  }
}

// The kernel writes each key once: a second line, wherever it comes, could hold either value.
// The first counts as seen whatever it holds, 0 too, as SwapFree is without swap.
TEST(Meminfo, RefusesAKeyTwice) {
  const std::string typical_text = test::read_file(test::fixture("typical/meminfo"));
  for (const std::string_view key : keys) {
    for (const std::string_view first : {"", "0"}) {
      // An empty first keeps the fixture's own value; "0" puts a zero there, which catches a
      // parser that takes a zero field to mean not yet seen.
      std::string twice = first.empty() ? typical_text : with_value(typical_text, key, first);
      // Taken before the append, this is where the second line's colon will land: after 100 bytes
      // of text, MemFree's is at byte 107.
      const std::size_t colon = twice.size() + key.size();
      twice.append(key).append(":  5 kB\n");
      const auto meminfo = parse_meminfo(twice);
      ASSERT_FALSE(meminfo) << key << " first " << first;
      EXPECT_EQ(meminfo.error().code, Errc::malformed);
      EXPECT_EQ(meminfo.error().message, "malformed at byte " + std::to_string(colon) +
                                             ": a second " + std::string(key) + " line");
    }
  }
  // Twice in a row among the first lines, and a key that only begins like one.
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\nMemTotal: 1 kB\n" + typical_text));
  EXPECT_EQ(parse_meminfo(typical_text + "MemFreeX: 5 kB\n"), typical);
}

// Each line it takes a value from is exactly "Key:", blanks, digits, " kB" and a newline.
TEST(Meminfo, TakesOnlyTheKernelsOwnLayout) {
  // Byte positions count from the start of the joined text, so a MemFree line has its colon at 23,
  // its blank at 24 and its first digit at 25. In "123abc" the 'a' is therefore byte 28.
  const struct {
    std::string_view line;  // after "MemTotal: 12 kB\n", at byte 16
    Errc code;
    std::string_view message;
  } cases[] = {
      {"MemFree: 123abc MB\n", Errc::malformed,
       "malformed at byte 28: expected a blank, found 'a'"},
      {"MemFree: 123 MB\n", Errc::malformed, "malformed at byte 29: expected 'k', found 'M'"},
      {"MemFree: 123 kb\n", Errc::malformed, "malformed at byte 30: expected 'B', found 'b'"},
      {"MemFree: 123 kB trailing\n", Errc::malformed,
       "malformed at byte 31: expected a newline, found a blank"},
      {"MemFree: 123 kB", Errc::malformed,
       "malformed at byte 31: expected a newline, found end of data"},
      {"MemFree:123 kB\n", Errc::malformed, "malformed at byte 24: expected a blank, found '1'"},
      {"MemFree: \t123 kB\n", Errc::malformed,
       "malformed at byte 25: expected a digit, found byte 0x09"},
      {"MemFree: -1 kB\n", Errc::malformed, "malformed at byte 25: expected a digit, found '-'"},
      {"MemFree: 0123 kB\n", Errc::malformed, "malformed at byte 26: number has a leading zero"},
      {"MemFree: x kB\n", Errc::malformed, "malformed at byte 25: expected a digit, found 'x'"},
      {"MemFree: 99999999999999999999 kB\n", Errc::out_of_range,
       "number out of range at byte 25: more than 18446744073709551615"},
  };
  // Six other lines are missing from this text too, yet the layout error must be the one reported,
  // as soon as it is met.
  for (const auto& c : cases) {
    const auto meminfo = parse_meminfo("MemTotal: 12 kB\n" + std::string(c.line));
    ASSERT_FALSE(meminfo) << c.line;
    EXPECT_EQ(meminfo.error().code, c.code) << c.line;
    EXPECT_EQ(meminfo.error().message, c.message);
  }
}

TEST(Meminfo, RefusesASumPastTheRange) {
  const std::string typical_text = test::read_file(test::fixture("typical/meminfo"));
  // Each limit is 18446744073709551615 less the first line's value in the fixture: less 1111111
  // for the file pair, less 987654 for the anon pair.
  const struct {
    std::string_view first, second;
    std::string_view most;  // for the second, beside the first's value: exactly 2^64 - 1 in all
  } sums[] = {
      {"Active(file)", "Inactive(file)", "18446744073708440504"},
      {"Active(anon)", "Inactive(anon)", "18446744073708563961"},
  };
  for (const auto& sum : sums) {
    SCOPED_TRACE(sum.second);
    EXPECT_TRUE(parse_meminfo(with_value(typical_text, sum.second, sum.most)));
    std::string past(sum.most);
    // Adding one to the last character is adding one to the number only because neither limit ends
    // in 9. The new value still fits 64 bits by itself, so only the sum can be refused.
    ++past.back();
    const std::string text = with_value(typical_text, sum.second, past);
    // The error points at the second line's number, where the sum passes the range.
    const std::size_t byte = text.find(past);
    const auto meminfo = parse_meminfo(text);
    ASSERT_FALSE(meminfo);
    EXPECT_EQ(meminfo.error().code, Errc::out_of_range);
    EXPECT_EQ(meminfo.error().byte, byte);
    std::string message = "sum out of range at byte ";
    message.append(std::to_string(byte)).append(": ").append(sum.first).append(" + ");
    EXPECT_EQ(meminfo.error().message,
              message.append(sum.second).append(" is more than 18446744073709551615"));
  }
}

// A kernel with many more lines, and the one needed last, far past the first 16 KiB.
TEST(Meminfo, ReadsALongFileWhole) {
  std::string text = test::read_file(test::fixture("typical/meminfo"));
  const std::size_t line = text.find("MemTotal:");
  // The fixture's own MemTotal has to go, or the one appended at the end would be refused as a
  // second line.
  text.erase(line, text.find('\n', line) + 1 - line);
  for (int i = 0; text.size() < 40000; ++i) text += "Extra" + std::to_string(i) + ":    1 kB\n";
  text += "MemTotal:        7000000 kB\n";
  const TempDir dir;
  dir.write("meminfo", text);
  const auto meminfo = read_meminfo(dir.str());
  ASSERT_TRUE(meminfo) << meminfo.error().message;
  // 7000000 differs from the fixture's 7864320, so it can only come from the last line; the check
  // of free shows that the early lines still count.
  EXPECT_EQ(meminfo->usable_total, 7000000u);
  EXPECT_EQ(meminfo->free, typical.free);
}

TEST(Meminfo, RefusesAFifoWithoutHanging) {
  const TempDir dir;
  const std::string fifo = (dir.path() / "meminfo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so the read runs
  // under a helper that is given the FIFO's path.
  const auto meminfo = test::without_blocking([&] { return read_meminfo(dir.str()); }, fifo);
  ASSERT_FALSE(meminfo);
  EXPECT_EQ(meminfo.error().code, Errc::unreadable);
  EXPECT_EQ(meminfo.error().message, fifo + ": not a regular file");
}

TEST(Meminfo, ReadsAFixtureDirectory) {
  EXPECT_EQ(read_meminfo(test::fixture("typical").string()), typical);
}

TEST(Meminfo, NamesTheFileItCannotRead) {
  const TempDir dir;
  // The directory exists but is empty, so it is the open of meminfo that fails.
  const auto missing = read_meminfo(dir.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::unreadable);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().path, (dir.path() / "meminfo").string());
  EXPECT_EQ(missing.error().message,
            (dir.path() / "meminfo").string() + ": cannot open: No such file or directory");

  // An error from parsing gets the file's path in front when it comes through read_meminfo. Seven
  // lines are missing here, and MemFree is the one named.
  dir.write("meminfo", "MemTotal: 1 kB\n");
  const auto partial = read_meminfo(dir.str());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, (dir.path() / "meminfo").string() + ": no MemFree line");
}

// Live values change between runs, so only relations that hold on a running machine are checked,
// not exact numbers.
TEST(Meminfo, ReadsThisHost) {
  const auto meminfo = read_meminfo();
  ASSERT_TRUE(meminfo) << meminfo.error().message;
  EXPECT_GT(meminfo->usable_total, 0u);
  EXPECT_LE(meminfo->free, meminfo->usable_total);
  EXPECT_LE(meminfo->available, meminfo->usable_total);
}

}  // namespace
}  // namespace ramglance
