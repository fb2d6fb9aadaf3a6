// The command's text, apart from the binary: units, signs and JSON.
#include "render.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ramglance::cli {
namespace {

// The examples free -h prints; free_test.cpp holds this against free itself where it can run.
TEST(HumanSize, ChoosesTheUnitPerValueAsFreeDoes) {
  const struct {
    Kib size;
    std::string_view text;
  } cases[] = {
      {0, "0B"},
      {1, "1.0Ki"},
      {9, "9.0Ki"},
      {10, "10Ki"},
      {999, "999Ki"},
      {1000, "1.0Mi"},  // four digits are too many
      {1023, "1.0Mi"},
      {1280, "1.2Mi"},     // 1.25 exactly: to the even tenth
      {10188, "9.9Mi"},    // 9.949 MiB
      {10189, "9Mi"},      // 9.950 MiB: "10.0" is too wide, and the whole number is truncated
      {1047552, "1.0Gi"},  // 1023 MiB
      {10485759, "9Gi"},
      {123456789, "117Gi"},
      {7864320, "7.5Gi"},
      {8388608, "8.0Gi"},
      {1ull << 30, "1.0Ti"},
      {(1ull << 53) - 1, "8191Pi"},  // past 999 Pi free has no unit left but Pi
      {UINT64_MAX, "16777215Pi"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.size), c.text) << c.size;
}

TEST(HumanSize, SignsADifference) {
  EXPECT_EQ(human_difference(5, 5), "0B");
  EXPECT_EQ(human_difference(1234567, 1234559), "+8.0Ki");
  EXPECT_EQ(human_difference(1987654, 1987666), "-12Ki");
  EXPECT_EQ(human_difference(0, UINT64_MAX), "-16777215Pi");
}

constexpr Snapshot extremes{.free = 0,
                            .available = 1,
                            .file_lru = 2,
                            .swap_free = 3,
                            .anon_lru = 4,
                            .usable_total = UINT64_MAX,
                            .marketed_total = 5};

TEST(Render, JsonCarriesExactKib) {
  EXPECT_EQ(render_json(extremes),
            R"({"usable_total_kib":18446744073709551615,"marketed_total_kib":5,"free_kib":0,)"
            R"("available_kib":1,"file_lru_kib":2,"anon_lru_kib":4,"swap_free_kib":3})"
            "\n");
}

TEST(Render, CompareJsonSignsTheDifference) {
  const Meminfo meminfo{
      .free = 10, .available = 1, .file_lru = 0, .swap_free = 3, .anon_lru = 4, .usable_total = 0};
  EXPECT_EQ(render_compare_json(extremes, meminfo),
            R"({"usable_total_kib":{"ramglance":18446744073709551615,"meminfo":0,)"
            R"("difference":18446744073709551615},"marketed_total_kib":{"ramglance":5},)"
            R"("free_kib":{"ramglance":0,"meminfo":10,"difference":-10},)"
            R"("available_kib":{"ramglance":1,"meminfo":1,"difference":0},)"
            R"("file_lru_kib":{"ramglance":2,"meminfo":0,"difference":2},)"
            R"("anon_lru_kib":{"ramglance":4,"meminfo":4,"difference":0},)"
            R"("swap_free_kib":{"ramglance":3,"meminfo":3,"difference":0}})"
            "\n");
}

TEST(Render, TableHasOneWordHeadingsAndKeepsItsColumnsForTheWidestValues) {
  constexpr Kib widest = 1ull << 50;  // "1024Pi", as wide as a value of today's memory gets
  const Snapshot snapshot{widest, widest, widest, widest, widest, widest, widest};
  EXPECT_EQ(render_table(snapshot),
            "               total    marketed        free   available    file_lru    anon_lru\n"
            "Mem:          1024Pi      1024Pi      1024Pi      1024Pi      1024Pi      1024Pi\n"
            "Swap:                                 1024Pi\n");
}

TEST(Hundredths, WritesTwoDecimalsAsThePressureFileDoes) {
  const struct {
    std::uint64_t value;
    std::string_view text;
  } cases[] = {{0, "0.00"}, {5, "0.05"}, {50, "0.50"}, {1234, "12.34"}, {10000, "100.00"}};
  for (const auto& c : cases) EXPECT_EQ(hundredths(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace ramglance::cli
