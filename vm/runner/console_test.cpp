// The runner must not pass a boot that went wrong: each case is a console
// as QEMU could print it, and whether the boot passes. The kernel reports
// in testdata/ are consoles of the project's own test kernels, trimmed.
#include "console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kconfig.hpp"
#include "kernel_machine.hpp"
#include "machines.hpp"
#include "plan.hpp"
#include "protocol.hpp"
#include "requirements.hpp"

namespace vm {
namespace {

using name = protocol::check;

const std::vector<PlannedCheck> two_checks{{name::loads}, {name::layout}};
const std::vector<PlannedCheck> no_checks;
const std::vector<PlannedCheck> with_rows{
    {name::loads}, {name::misuse, PlannedCheck::Rows{protocol::bad_inputs, 3}}};

// Consoles are written with the short names "loads", "reads" and "misuse"
// after " - ", which stand for the planned checks' text.
std::string tap(std::string console) {
  for (const auto& [short_name, check] :
       {std::pair{"loads", name::loads}, {"reads", name::layout}, {"misuse", name::misuse}}) {
    const std::string from = std::string(" - ") + short_name;
    for (std::size_t at = console.find(from); at != std::string::npos;
         at = console.find(from, at + 1))
      console.replace(at + 3, from.size() - 3, check.text());
  }
  return console;
}

std::string done(int failed) {
  return std::string(protocol::checks_done) + std::to_string(failed) + "\n";
}
const std::string planned_two = tap("1..2\nok 1 - loads\nok 2 - reads\n") + done(0);

// Puts both kinds of failure into one text, for assertion messages and for the substring searches
// in ToleratesOnlyTheNamedReport. Failed checks appear by name only; their diagnostics are left
// out, so a search cannot match them.
std::string problems_of(const Verdict& verdict) {
  std::string problems;
  for (const std::string& problem : verdict.problems) problems += problem + "\n";
  for (const CheckResult& check : verdict.checks)
    if (!check.ok) problems += "failed: " + check.name + "\n";
  return problems;
}

struct Case {
  std::string name;
  std::string console;
  bool passes;
  // Points at a vector of namespace scope, which outlives the parameter copies that gtest keeps. A
  // case that names no plan is held against two_checks.
  const std::vector<PlannedCheck>* plan = &two_checks;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// otherwise a failure would print the object's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class JudgeConsole : public testing::TestWithParam<Case> {};

TEST_P(JudgeConsole, PassesOnlyAGoodBoot) {
  const Case& c = GetParam();
  const Verdict verdict = judge_console(tap(c.console), *c.plan, {});
  EXPECT_EQ(c.passes, verdict.passed()) << problems_of(verdict);
}

// Copies both parts because a string and a string_view have no common operator+ before C++26. The
// order matters to the cases: a kernel line goes before the TAP stream or after its end.
std::string with(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

INSTANTIATE_TEST_SUITE_P(
    Consoles, JudgeConsole,
    testing::Values(
        Case{"clean", with("Booting Linux\r\n", planned_two), true},
        Case{"ktap", with("KTAP version 1\n", planned_two), true},
        // A guest that started over, its first run cut short.
        Case{"ktap_twice", with("KTAP version 1\n1..2\n", with("KTAP version 1\n", planned_two)),
             false},
        Case{"failed_check",
             "1..2\nok 1 - loads\nnot ok 2 - reads\n# expected 1, got 2\n" + done(1), false},
        Case{"short_plan", "1..3\nok 1 - loads\nok 2 - reads\n" + done(0), false},
        Case{"no_plan", "ok 1 - loads\nok 2 - reads\n" + done(0), false},
        Case{"empty_plan", "1..0\n" + done(0), false},
        Case{"out_of_order", "1..2\nok 2 - reads\nok 1 - loads\n" + done(0), false},
        Case{"bail_out", "1..2\nok 1 - loads\nBail out! setup: mount proc: No such device\n",
             false},
        // The runner's plan, not the guest's, says what must be there.
        Case{"check_left_out", "1..1\nok 1 - loads\n" + done(0), false},
        Case{"check_doubled", "1..3\nok 1 - loads\nok 2 - reads\nok 3 - reads\n" + done(0), false},
        Case{"check_renamed", "1..2\nok 1 - loads\nok 2 - reads twice\n" + done(0), false},
        Case{"no_plan_for_the_suite", planned_two, false, &no_checks},
        Case{"rows_as_planned",
             "1..2\nok 1 - loads\nok 2 - misuse\n# count: bad inputs 3\n" + done(0), true,
             &with_rows},
        Case{"rows_short", "1..2\nok 1 - loads\nok 2 - misuse\n# count: bad inputs 2\n" + done(0),
             false, &with_rows},
        Case{"ktap_rows_as_planned",
             "KTAP version 1\n1..2\nok 1 - loads\n# count: bad inputs 3\nok 2 - misuse\n" + done(0),
             true, &with_rows},
        Case{"ktap_rows_of_another_check",
             "KTAP version 1\n1..2\n# count: bad inputs 3\nok 1 - loads\nok 2 - misuse\n" + done(0),
             false, &with_rows},
        Case{"rows_not_counted", "1..2\nok 1 - loads\nok 2 - misuse\n" + done(0), false,
             &with_rows},
        // The guest's own count of failures is held against its results.
        Case{"unfinished", "1..2\nok 1 - loads\nok 2 - reads\n", false},
        Case{"failures_the_results_do_not_show", "1..2\nok 1 - loads\nok 2 - reads\n" + done(1),
             false},
        Case{"oops", with(planned_two, "Unable to handle kernel NULL pointer dereference\n"),
             false},
        Case{"echoed_warning", with(planned_two, "kmsg: [T1] WARNING: CPU: 0 PID: 1 at mm/x.c:1\n"),
             false},
        Case{"x86_trace", with(planned_two, "[   T62] Call Trace:\n"), false},
        Case{"panic", with(planned_two, "Kernel panic - not syncing: Attempted to kill init!\n"),
             false},
        Case{"soft_lockup",
             with(planned_two, "watchdog: BUG: soft lockup - CPU#2 stuck for 22s!\n"), false},
        Case{"hard_lockup",
             with(planned_two, "NMI watchdog: Watchdog detected hard LOCKUP on cpu 1\n"), false},
        Case{"lockdep",
             with(planned_two,
                  "[    T1] ======================================================\n"
                  "[    T1] WARNING: possible circular locking dependency detected\n"),
             false},
        Case{"kmemleak", with(planned_two, "kmsg: [T57] kmemleak: 2 new suspected memory leaks\n"),
             false},
        Case{"records_lost", with(planned_two, std::string(protocol::log_lost) + "12\n"), false},
        Case{"out_of_tree_taint",
             with("kmsg: [T1] ramglance: loading out-of-tree module taints kernel.\n", planned_two),
             true},
        Case{"other_taint", with(planned_two, "Disabling lock debugging due to kernel taint\n"),
             false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(JudgeConsole, ShowsEveryPlannedCheckOnceInPlanOrder) {
  const Verdict verdict = judge_console(
      tap("1..3\nok 1 - reads\nnot ok 2 - unplanned\n# got 2\nok 3 - reads\n") + done(1),
      two_checks, {});
  ASSERT_EQ(3u, verdict.checks.size());
  EXPECT_EQ(name::loads, verdict.checks[0].name);
  EXPECT_FALSE(verdict.checks[0].ok);
  EXPECT_EQ(name::layout, verdict.checks[1].name);
  EXPECT_FALSE(verdict.checks[1].ok);
  EXPECT_EQ("unplanned", verdict.checks[2].name);
  EXPECT_EQ("got 2", verdict.checks[2].diagnostics.front());
}

// The guest may skip a check only as the runner expects, and for the
// runner's reason: a skip cannot hide a check the kernel could run.
TEST(JudgeConsole, HoldsSkipsToTheRunnersExpectation) {
  const std::vector<ExpectedSkip> layout_skipped{
      {name::layout.text(), "needs CONFIG_ZRAM", "needs CONFIG_ZRAM (not set)"}};
  struct Case {
    std::string name, console;
    std::vector<ExpectedSkip> skips;
    bool passes;
  };
  for (const Case& c : {
           Case{"as_expected", "ok 2 - reads # SKIP needs CONFIG_ZRAM\n", layout_skipped, true},
           Case{"unexpected", "ok 2 - reads # SKIP needs CONFIG_ZRAM\n", {}, false},
           Case{"ran_instead", "ok 2 - reads\n", layout_skipped, false},
           Case{"other_reason", "ok 2 - reads # SKIP needs CONFIG_PSI\n", layout_skipped, false},
           Case{"failed_skip", "not ok 2 - reads # SKIP needs CONFIG_ZRAM\n", layout_skipped,
                false},
       }) {
    const std::string failed = c.console.starts_with("not") ? "1" : "0";
    const Verdict verdict =
        judge_console(tap("1..2\nok 1 - loads\n" + c.console) + done(std::stoi(failed)), two_checks,
                      {}, {.skips = c.skips});
    EXPECT_EQ(c.passes, verdict.passed()) << c.name << "\n" << problems_of(verdict);
    if (c.passes) {
      EXPECT_EQ(verdict.checks[1].skipped, "needs CONFIG_ZRAM (not set)");
      EXPECT_EQ(verdict.checks[0].skipped, std::nullopt);
    }
  }
}

// A guest that died before it finished still shows the skips the kernel's
// options plan, as the requirement table counts them; the checks it never
// reached that were to run fail, and so does the boot. A guest that finished
// must report every planned skip.
TEST(JudgeConsole, CountsThePlannedSkipsOfAnUnfinishedRun) {
  const std::vector<ExpectedSkip> layout_skipped{
      {name::layout.text(), "needs CONFIG_ZRAM", "needs CONFIG_ZRAM (not set)"}};
  const Verdict died =
      judge_console(tap("1..2\nok 1 - loads\n"), two_checks, {}, {.skips = layout_skipped});
  EXPECT_FALSE(died.passed());
  ASSERT_EQ(2u, died.checks.size());
  EXPECT_TRUE(died.checks[1].ok);
  EXPECT_EQ(died.checks[1].skipped, "needs CONFIG_ZRAM (not set)");
  EXPECT_NE(
      std::find(died.problems.begin(), died.problems.end(), "the guest did not finish its checks"),
      died.problems.end())
      << problems_of(died);

  const Verdict died_before_a_run = judge_console(tap("1..2\nok 1 - loads\n"), two_checks, {});
  EXPECT_FALSE(died_before_a_run.checks[1].ok);
  EXPECT_EQ(died_before_a_run.checks[1].skipped, std::nullopt);

  const Verdict finished_without_it = judge_console(tap("1..2\nok 1 - loads\n") + done(0),
                                                    two_checks, {}, {.skips = layout_skipped});
  EXPECT_FALSE(finished_without_it.checks[1].ok);
}

// An unsigned module's notice is expected only where the runner says so.
TEST(JudgeConsole, ToleratesTheUnsignedModuleNoticeOnlyWhenTold) {
  const std::string console =
      "[    1.5] ramglance: module verification failed: signature and/or required key missing - "
      "tainting kernel\n" +
      planned_two;
  EXPECT_TRUE(judge_console(console, two_checks, {}, {.unsigned_module = true}).passed());
  EXPECT_FALSE(judge_console(console, two_checks, {}).passed());
  EXPECT_FALSE(judge_console(with(planned_two, "Disabling lock debugging due to kernel taint\n"),
                             two_checks, {}, {.unsigned_module = true})
                   .passed());
}

// Real consoles of the test kernels, judged as the runner judges that boot:
// with its plan and its variant's tolerated reports.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(RAMGLANCE_TESTDATA) + "/" + std::string(name) + ".console");
  std::ostringstream text;
  text << in.rdbuf();
  // Records the failure and goes on, as gtest's ASSERT macros cannot be used in a function that
  // returns a value. An empty file counts as missing: its console would fail a boot for the wrong
  // reason.
  if (!in || text.str().empty()) ADD_FAILURE() << "no fixture " << name;
  return text.str();
}

// Looks up the plan and the tolerated reports as they stand in the machine and boot tables, so a
// change there can change these results.
Verdict judge_as(std::string_view console, std::string_view variant, std::string_view boot_name) {
  const Machine* machine = find_machine(variant);
  if (!machine) throw std::runtime_error("no machine " + std::string(variant));
  // The list is a temporary that lives as long as the loop, so the boot is judged inside it rather
  // than kept for later.
  for (const Boot& boot : check_boots(*machine))
    if (boot.name == boot_name)
      return judge_console(console, planned_checks(boot.suite), tolerated_reports(*machine, boot));
  // Also reached for a boot that the variant skips, such as memsize-8.25G on arm64-debug.
  throw std::runtime_error("no boot " + std::string(boot_name));
}

struct RealConsole {
  std::string name;  // the file in testdata/, without .console
  std::string_view variant;
  std::string_view boot;
  // What the one problem names; empty if the boot passes.
  std::string_view problem;
  // The tolerated report's title, which no problem may name.
  std::string_view tolerated;
};

void PrintTo(const RealConsole& c, std::ostream* out) { *out << c.name; }

class JudgeRealConsole : public testing::TestWithParam<RealConsole> {};

TEST_P(JudgeRealConsole, ToleratesOnlyTheNamedReport) {
  const RealConsole& c = GetParam();
  // The fixture's text is gone after this statement; the verdict holds strings of its own.
  const Verdict verdict = judge_as(fixture(c.name), c.variant, c.boot);
  const std::string problems = problems_of(verdict);
  EXPECT_EQ(c.problem.empty(), verdict.passed()) << problems;
  // An empty title would be found at position 0 and fail the test, so each case must name one,
  // even for a boot that tolerates nothing.
  EXPECT_EQ(std::string::npos, problems.find(c.tolerated)) << problems;
  if (!c.problem.empty()) {
    EXPECT_NE(std::string::npos, problems.find(c.problem)) << problems;
  }
}

// Part of the title that the squatter boot lists among its expected warnings.
constexpr std::string_view proc_warning = "already registered";
constexpr std::string_view cred_race = "__alloc_file";

// Both tolerated reports appear once in a boot that passes and again with a second report after
// them, which must still be caught.
INSTANTIATE_TEST_SUITE_P(
    Kernels, JudgeRealConsole,
    testing::Values(RealConsole{"arm64-squatter", "arm64", "squatter", "", proc_warning},
                    // A warning of the module's while a check reads, after the
                    // tolerated one; the squatter suite's taint check allows W.
                    RealConsole{"arm64-squatter-then-warning", "arm64", "squatter",
                                "WARNING: CPU: 3 PID: 1 at", proc_warning},
                    RealConsole{"x86_64-kcsan-squatter-then-warning", "x86_64-kcsan", "squatter",
                                "Call Trace:", proc_warning},
                    // Logged at power-off, after the guest's last line.
                    RealConsole{"arm64-warning-after-marker", "arm64", "memsize-4G",
                                "planted_power_off", proc_warning},
                    RealConsole{"x86_64-kcsan-robust", "x86_64-kcsan", "robust", "", cred_race},
                    RealConsole{"x86_64-kcsan-race-after-tolerated", "x86_64-kcsan", "robust",
                                "BUG: KCSAN: data-race in planted_size_proc_show", cred_race}),
    [](const testing::TestParamInfo<RealConsole>& info) {
      // gtest allows no hyphens in test names, so arm64-squatter becomes arm64_squatter. Names
      // that differ only in punctuation would collide.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The consoles end their lines in "\r\n"; `line` is one without its end.
std::string replaced(std::string text, std::string_view line, std::string_view by) {
  // Only the first match is replaced, and its "\r\n" stays: replacing by nothing leaves an empty
  // line.
  const auto at = text.find(line);
  // Without this, a fixture that no longer has the line would be judged unedited.
  if (at == std::string::npos) throw std::runtime_error("no line " + std::string(line));
  return text.replace(at, line.size(), by);
}

// A user's kernel, known by testdata/user-6.1.config: timestamps without
// the caller, an unsigned module, checks and suites it cannot run.
struct UserKernel {
  kconfig::Config config = *kconfig::read(std::string(RAMGLANCE_TESTDATA) + "/user-6.1.config");
  Machine machine = *machine_for_kernel(config, "6.1.195");

  BootPlan plan(std::string_view boot_name) const {
    for (const Boot& boot : check_boots(machine))
      if (boot.name == boot_name) return plan_boot(machine, boot, &config);
    throw std::runtime_error("no boot " + std::string(boot_name));
  }
  Verdict judge(std::string_view console, std::string_view boot_name, bool unsigned_module) const {
    return judge_planned(console, machine, plan(boot_name), unsigned_module);
  }
};

TEST(JudgeUserKernel, ReadsTimestampsWithoutCallerAndTheUnsignedModule) {
  const UserKernel user;
  const std::string squatter = fixture("user-6.1-squatter");
  EXPECT_TRUE(user.judge(squatter, "squatter", true).passed())
      << problems_of(user.judge(squatter, "squatter", true));
  const std::string signature_notice = "module verification failed";
  EXPECT_NE(problems_of(user.judge(squatter, "squatter", false)).find(signature_notice),
            std::string::npos)
      << "a signed module's kernel must not show the notice";
  // The same report straight on the console, each line with its own time.
  std::string direct;
  std::istringstream lines(squatter);
  int microseconds = 600000;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("kmsg: [] "))
      line = "[    2." + std::to_string(microseconds++) + "] " + line.substr(9);
    direct += line + "\n";
  }
  EXPECT_TRUE(user.judge(direct, "squatter", true).passed())
      << problems_of(user.judge(direct, "squatter", true));
  // Without callers, the tolerated report must still be whole.
  EXPECT_FALSE(user.judge(replaced(squatter, "kmsg: [] ---[ end trace 0000000000000000 ]---", ""),
                          "squatter", true)
                   .passed());
  // A message's own brackets are no timestamp: its alarm stays seen.
  EXPECT_FALSE(
      user.judge(with(squatter, "[   9.9] [drm] WARNING: at x\r\n"), "squatter", true).passed());
}

TEST(JudgeUserKernel, HoldsItsSkipsAndSkipsASuiteItCannotRun) {
  const UserKernel user;
  const std::string robust = fixture("user-6.1-robust");
  const Verdict verdict = user.judge(robust, "robust", true);
  EXPECT_TRUE(verdict.passed()) << problems_of(verdict);
  ASSERT_EQ(verdict.checks.size(), 6u);
  EXPECT_EQ(verdict.checks[4].skipped, "needs CONFIG_BLK_DEV_RAM (not set)");
  EXPECT_EQ(user.plan("robust").unmet_options, "BLK_DEV_RAM");
  const std::string ran = replaced(robust, " # SKIP needs CONFIG_BLK_DEV_RAM", "");
  EXPECT_FALSE(user.judge(ran, "robust", true).passed()) << "a check the runner expected skipped";
  EXPECT_EQ(user.plan("selinux").not_booted, "needs CONFIG_SECURITY_SELINUX (not set)");
  EXPECT_EQ(user.plan("main").not_booted, std::nullopt);
}

// The tolerance covers the tolerated report's own lines and no others.
TEST(JudgeRealConsole, ToleratesAReportOnlyWhole) {
  // The untouched console is judged first and passes, so the failures after the two edits come
  // from the edits.
  const std::string squatter = fixture("arm64-squatter");
  const std::string title = "kmsg: [T1] proc_dir_entry '/proc/meminfo_sw' already registered";
  const std::string end = "kmsg: [T1] ---[ end trace 0000000000000000 ]---";
  EXPECT_TRUE(judge_as(squatter, "arm64", "squatter").passed());
  EXPECT_FALSE(judge_as(replaced(squatter, end, ""), "arm64", "squatter").passed())
      << "a report that never closes";
  // The added warning comes from T62 in the middle of T1's report, so lying between the opening
  // and closing lines is not enough to be tolerated.
  EXPECT_FALSE(judge_as(replaced(squatter, title,
                                 title + "\nkmsg: [T62] WARNING: CPU: 2 PID: 62 at mm/x.c:1"),
                        "arm64", "squatter")
                   .passed())
      << "another task's warning inside the tolerated report";
  EXPECT_FALSE(judge_as(squatter, "arm64", "memsize-4G").passed())
      << "a boot that tolerates nothing";
}

TEST(LinesBetween, NeedsBothMarkers) {
  // The extra parentheses keep the macro from splitting its argument at the comma in the braces.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), lines_between("x\n[\na\nb\n]\ny\n", "[", "]"));
  // An unclosed block gives no value at all, not the partial "a".
  EXPECT_FALSE(lines_between("x\n[\na\n", "[", "]"));
}

}  // namespace
}  // namespace vm
