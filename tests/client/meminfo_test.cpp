// The /proc/meminfo counterparts: parsed from fixture text and read from this host.
#include <gtest/gtest.h>

#include <string>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using test::TempDir;

constexpr Meminfo typical{.free = 1234559,
                          .available = 3456789,
                          .file_lru = 1111111 + 1111115,
                          .swap_free = 2097152,
                          .anon_lru = 987654 + 1000012,
                          .usable_total = 7864320};

TEST(Meminfo, ParsesTheLinesItNeedsAndSkipsTheRest) {
  EXPECT_EQ(parse_meminfo(test::read_file(test::fixture("typical/meminfo"))), typical);
}

TEST(Meminfo, NeedsNoParticularOrderNorTrailingNewline) {
  EXPECT_EQ(parse_meminfo("SwapFree: 5 kB\nActive(file): 3 kB\nInactive(file): 4 kB\n"
                          "Active(anon): 6 kB\nInactive(anon): 7 kB\nMemAvailable: 2 kB\n"
                          "MemFree: 1 kB\nMemTotal: 9 kB"),
            (Meminfo{.free = 1,
                     .available = 2,
                     .file_lru = 7,
                     .swap_free = 5,
                     .anon_lru = 13,
                     .usable_total = 9}));
}

TEST(Meminfo, SaysWhichLineIsMissing) {
  std::string text = test::read_file(test::fixture("typical/meminfo"));
  text.erase(text.find("MemAvailable:"), text.find("Buffers:") - text.find("MemAvailable:"));
  const auto meminfo = parse_meminfo(text);
  ASSERT_FALSE(meminfo);
  EXPECT_EQ(meminfo.error().code, Errc::malformed);
  EXPECT_EQ(meminfo.error().message, "no MemAvailable line");
}

TEST(Meminfo, SaysWhereANumberIsBad) {
  const auto bad = parse_meminfo("MemTotal: 12 kB\nMemFree: x kB\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "malformed at byte 25: expected a digit, found 'x'");
  const auto huge = parse_meminfo("MemFree: 99999999999999999999 kB\n");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, Errc::out_of_range);
  EXPECT_EQ(huge.error().byte, 9u);
}

TEST(Meminfo, ReadsAFixtureDirectory) {
  EXPECT_EQ(read_meminfo(test::fixture("typical").string()), typical);
}

TEST(Meminfo, NamesTheFileItCannotRead) {
  const TempDir dir;
  const auto missing = read_meminfo(dir.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::unreadable);
  EXPECT_EQ(missing.error().message,
            (dir.path() / "meminfo").string() + ": cannot open: No such file or directory");

  dir.write("meminfo", "MemTotal: 1 kB\n");
  const auto partial = read_meminfo(dir.str());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, (dir.path() / "meminfo").string() + ": no MemFree line");
}

TEST(Meminfo, ReadsThisHost) {
  const auto meminfo = read_meminfo();
  ASSERT_TRUE(meminfo) << meminfo.error().message;
  EXPECT_GT(meminfo->usable_total, 0u);
  EXPECT_LE(meminfo->free, meminfo->usable_total);
  EXPECT_LE(meminfo->available, meminfo->usable_total);
}

}  // namespace
}  // namespace ramglance
