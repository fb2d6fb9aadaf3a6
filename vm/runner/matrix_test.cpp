// The matrix must not show a pass that a boot did not earn: a check failed
// in any boot, or a boot's own problem, fails the variant.
#include "matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "protocol.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

// The first field stays 0, as write_results does not put it in the file. No skip reason is given,
// so the check counts as run.
CheckResult check(std::string name, bool ok, std::vector<std::string> diagnostics = {}) {
  return {0, ok, std::move(name), std::move(diagnostics)};
}

// Each test writes real files with write_results and reads them back through print_matrix, so both
// sides of the format are tested together.
class Matrix : public testing::Test {
 protected:
  // The file is named after the variant, so a second call for the same variant in one test
  // replaces the first file.
  fs::path results(std::string_view variant, const std::vector<BootResult>& boots) {
    const fs::path file = dir_ / (std::string(variant) + ".tsv");
    write_results(file, variant, boots);
    return file;
  }
  // `passed` is set only if print_matrix returns. Tests that look at it start it at the opposite
  // of what they expect, so a value left unset shows up.
  std::string print(const std::vector<fs::path>& files, bool* passed) {
    std::ostringstream out;
    *passed = print_matrix(out, files);
    return out.str();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // GoogleTest builds a new fixture for each test, so the directory is made again after TearDown
  // removed it. The process id keeps test processes running side by side apart.
  fs::path dir_ = [] {
    fs::path dir = fs::temp_directory_path() / ("matrix_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
  }();
};

// In b one boot passes the marketed size and another fails it, which makes a single FAIL. The
// three passes are "loads" in a, "loads" in b and the size in a: a check two boots passed still
// counts once.
TEST_F(Matrix, AVariantPassesACheckOnlyIfEveryBootPassedIt) {
  const Verdict main{1, {check("loads", true), check("marketed size", true)}, {}};
  const Verdict memsize{1, {check("marketed size", false)}, {}};
  bool passed = true;
  const std::string table =
      print({results("a", {{"main", main}}), results("b", {{"main", main}, {"memsize", memsize}})},
            &passed);
  EXPECT_FALSE(passed);
  EXPECT_THAT(table, testing::ContainsRegex("marketed size +pass +FAIL\n"));
  EXPECT_NE(table.find("matrix: 3 passed, 1 failed, 0 skipped\n"), std::string::npos) << table;
}

// Every check here passes, so only the second boot's problem can fail the variant. The count is 10
// + 5 = 15, and "other note" lacks the count prefix and is not written.
TEST_F(Matrix, SumsCountsAndFailsOnABootsProblem) {
  const Verdict first{1, {check("load", true, {"count: reads 10", "other note"})}, {}};
  const Verdict second{1, {check("load", true, {"count: reads 5"})}, {"timed out after 300 s"}};
  bool passed = true;
  const std::string table = print({results("a", {{"one", first}, {"two", second}})}, &passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(table.find("reads"), std::string::npos);
  EXPECT_NE(table.find("15"), std::string::npos) << table;
  EXPECT_NE(table.find("a: two: timed out after 300 s"), std::string::npos) << table;
}

// A planned check the guest never reported is a failure of the variant
// that planned it, not a blank.
TEST_F(Matrix, ShowsAPlannedCheckTheGuestLeftOutAsFailed) {
  // Both consoles are judged against the same plan of two checks. The short one announces and
  // reports only the first, so the second has to come from the plan.
  const std::vector<PlannedCheck> plan{{protocol::check::loads}, {protocol::check::unload}};
  const std::string loaded = "ok 1 - " + std::string(protocol::check::loads) + "\n";
  const std::string done = std::string(protocol::checks_done) + "0\n";
  const Verdict whole = judge_console(
      "1..2\n" + loaded + "ok 2 - " + std::string(protocol::check::unload) + "\n" + done, plan, {});
  const Verdict short_one = judge_console("1..1\n" + loaded + done, plan, {});
  bool passed = true;
  const std::string table =
      print({results("a", {{"main", whole}}), results("b", {{"main", short_one}})}, &passed);
  EXPECT_FALSE(passed);
  EXPECT_THAT(table, testing::ContainsRegex("refused.* +pass +FAIL\n")) << table;
}

// Names that begin alike must still read apart: each is shown whole,
// wrapped at spaces under its row, and the cells stay on its first line.
TEST_F(Matrix, ShowsEveryNameWhole) {
  // This name and the next wrap to the same first line, so only their continuation lines tell the
  // two rows apart.
  const std::string exact =
      "with tens of MiB on each LRU list and on swap, every live field agrees with /proc/meminfo";
  const std::string switched =
      "with tens of MiB on each LRU list and on swap, every live field stays exact as the "
      "multi-gen "
      "LRU is turned off and on";
  // With no space to break at, 70 characters overrun the 56 of the name column. That row gets no
  // padding, and its cells follow two spaces after the name. The second variant never had the
  // check and shows "-".
  const std::string one_word(70, 'x');
  const Verdict a{1, {check(exact, true), check(switched, true), check(one_word, true)}, {}};
  const Verdict b{1, {check(exact, true), check(switched, false)}, {}};
  bool passed = true;
  const std::string table =
      print({results("arm64", {{"mm", a}}), results("arm64-16k", {{"mm", b}})}, &passed);
  EXPECT_EQ(table,
            "                                                          arm64    arm64-16k\n"
            "with tens of MiB on each LRU list and on swap, every      pass     pass\n"
            "  live field agrees with /proc/meminfo\n"
            "with tens of MiB on each LRU list and on swap, every      pass     FAIL\n"
            "  live field stays exact as the multi-gen LRU is turned\n"
            "  off and on\n" +
                one_word + "  pass     -\n" + "matrix: 4 passed, 1 failed, 0 skipped\n");
}

// `ok` is true beside the reason, so these tests also show that a skip is not taken for a pass.
CheckResult skipped(std::string name, std::string reason) {
  return {0, true, std::move(name), {}, std::move(reason)};
}

// A skip is neither a pass nor a failure, and its reason is shown once.
TEST_F(Matrix, ShowsSkipsWithTheirReasonsGroupedAndCountsThemApart) {
  const std::string zram = "needs CONFIG_ZRAM (not set)";
  const std::string selinux = "needs CONFIG_SECURITY_SELINUX (not set)";
  // Two checks skipped for one reason in the same boot: the expected text names "main" only once
  // after it.
  const Verdict main{1, {check("loads", true), skipped("swap", zram), skipped("values", zram)}, {}};
  const Verdict robust{1, {check("loads", true), skipped("values", zram)}, {}};
  // Skips "loads", which other boots of the same variant pass. A skip does not take a pass away,
  // so that cell still reads "pass".
  const Verdict policy{
      std::nullopt, {skipped("loads", selinux), skipped("enforcing", selinux)}, {}};
  bool passed = false;
  // Two passes are "loads" in each variant. Five skips are "swap" and "values" in both, and
  // "enforcing" in the second; its "-" under arm64 is not counted.
  const std::string table = print(
      {results("arm64", {{"main", main}}),
       results(
           "6.1.0-dev",
           {{"main", main}, {"robust", robust}, {"selinux", policy}, {"selinux-late", policy}})},
      &passed);
  EXPECT_TRUE(passed) << table;
  EXPECT_THAT(table, testing::ContainsRegex("\nloads +pass +pass\n"));
  EXPECT_THAT(table, testing::ContainsRegex("\nvalues +skip +skip\n"));
  EXPECT_THAT(table, testing::ContainsRegex("\nenforcing +- +skip\n"));
  EXPECT_THAT(table, testing::HasSubstr(
                         "\narm64: skipped, " + zram + ": main\n" + "6.1.0-dev: skipped, " + zram +
                         ": main, robust\n" + "6.1.0-dev: skipped, " + selinux +
                         ": selinux, selinux-late\n" + "matrix: 2 passed, 0 failed, 5 skipped\n"));
}

// The one failure in the totals is the "no check ran" problem, as the skipped check itself adds
// none.
TEST_F(Matrix, FailsAKernelThatRanNothing) {
  const Verdict none{std::nullopt, {skipped("loads", "needs CONFIG_X (not set)")}, {}};
  bool passed = true;
  const std::string table = print({results("a", {{"main", none}})}, &passed);
  EXPECT_FALSE(passed);
  EXPECT_THAT(table,
              testing::HasSubstr("a: no check ran\nmatrix: 0 passed, 1 failed, 1 skipped\n"));
}

// The directory exists and only the file is absent, so the exception comes from read_variant
// failing to open it.
TEST_F(Matrix, MissingResultsAreAnError) {
  bool passed = true;
  EXPECT_THROW(print({dir_ / "absent.tsv"}, &passed), std::runtime_error);
}

}  // namespace
}  // namespace vm
