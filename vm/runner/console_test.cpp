// The runner must not pass a boot that went wrong: each case is a console
// as QEMU could print it, and whether the boot passes.
#include "console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

constexpr std::string_view planned_two = "1..2\nok 1 - loads\nok 2 - reads\n";
constexpr std::string_view proc_warning =
    "[    T1] ------------[ cut here ]------------\n"
    "[    T1] proc_dir_entry '/proc/meminfo_sw' already registered\n"
    "[    T1] WARNING: CPU: 1 PID: 1 at fs/proc/generic.c:403 proc_register+0x110/0x18c\n"
    "[    T1] CPU: 1 PID: 1 Comm: init Tainted: G           O       6.1.0 #1\n"
    "[    T1] Call trace:\n"
    "[    T1] ---[ end trace 0000000000000000 ]---\n";
constexpr std::string_view expected_proc_warning =
    "proc_dir_entry '/proc/meminfo_sw' already registered";
// A sanitizer's report, framed by rules; the tolerated one is matched by its
// title like a warning.
constexpr std::string_view rule =
    "kmsg: ==================================================================\n";
std::string sanitizer_report(std::string_view title) {
  return std::string(rule) + "kmsg: " + std::string(title) +
         "\nkmsg: CPU: 1 PID: 62 Comm: init Tainted: G           O       6.1.195 #1\n" +
         std::string(rule);
}

struct Case {
  std::string name;
  std::string console;
  bool expect_warning;
  bool passes;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class JudgeConsole : public testing::TestWithParam<Case> {};

TEST_P(JudgeConsole, PassesOnlyAGoodBoot) {
  const Case& c = GetParam();
  std::vector<std::string_view> expected;
  if (c.expect_warning) expected.push_back(expected_proc_warning);
  Verdict verdict = judge_console(c.console, expected);
  std::string problems;
  for (const std::string& problem : verdict.problems) problems += problem + "\n";
  EXPECT_EQ(c.passes, verdict.passed()) << problems;
}

std::string with(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

INSTANTIATE_TEST_SUITE_P(
    Consoles, JudgeConsole,
    testing::Values(
        Case{"clean", with("Booting Linux\r\n", planned_two), false, true},
        Case{"failed_check", "1..2\nok 1 - loads\nnot ok 2 - reads\n# expected 1, got 2\n", false,
             false},
        Case{"short_plan", "1..3\nok 1 - loads\nok 2 - reads\n", false, false},
        Case{"no_plan", "ok 1 - loads\n", false, false}, Case{"empty_plan", "1..0\n", false, false},
        Case{"out_of_order", "1..2\nok 2 - reads\nok 1 - loads\n", false, false},
        Case{"bail_out", "1..2\nBail out! mount proc: No such device\n", false, false},
        Case{"oops", with(planned_two, "Unable to handle kernel NULL pointer dereference\n"), false,
             false},
        Case{"echoed_warning", with(planned_two, "kmsg: WARNING: CPU: 0 PID: 1 at mm/x.c:1\n"),
             false, false},
        Case{"panic", with(planned_two, "Kernel panic - not syncing: Attempted to kill init!\n"),
             false, false},
        Case{"out_of_tree_taint",
             with("ramglance: loading out-of-tree module taints kernel.\n", planned_two), false,
             true},
        Case{"other_taint", with(planned_two, "Disabling lock debugging due to kernel taint\n"),
             false, false},
        Case{"expected_warning", with(proc_warning, planned_two), true, true},
        Case{"unexpected_warning", with(proc_warning, planned_two), false, false},
        Case{"warning_after_the_expected_one",
             with(with(proc_warning, planned_two), "kmsg: WARNING: CPU: 0 PID: 1 at mm/x.c:1\n"),
             true, false},
        Case{"sanitizer_report",
             with(planned_two, sanitizer_report("BUG: KASAN: slab-out-of-bounds in show+0x1")),
             false, false},
        Case{"tolerated_sanitizer_report",
             with(planned_two, sanitizer_report(expected_proc_warning)), true, true},
        Case{"report_after_a_tolerated_one",
             with(with(planned_two, sanitizer_report(expected_proc_warning)),
                  sanitizer_report("BUG: KCSAN: data-race in show / show")),
             true, false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(JudgeConsole, KeepsDiagnosticsWithTheirCheck) {
  Verdict verdict =
      judge_console("1..2\nok 1 - loads\nnot ok 2 - reads\n# got 2\n# wanted 1\n", {});
  ASSERT_EQ(2u, verdict.checks.size());
  EXPECT_TRUE(verdict.checks[0].diagnostics.empty());
  EXPECT_EQ((std::vector<std::string>{"got 2", "wanted 1"}), verdict.checks[1].diagnostics);
  EXPECT_EQ("reads", verdict.checks[1].name);
}

TEST(LinesBetween, NeedsBothMarkers) {
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), lines_between("x\n[\na\nb\n]\ny\n", "[", "]"));
  EXPECT_FALSE(lines_between("x\n[\na\n", "[", "]"));
}

}  // namespace
}  // namespace vm
