// A boot that never reached the guest's checks is one failure that says
// why, not a failed check for each check the guest never ran, and the
// checks the kernel's lacks skip stay skipped.
#include "boot_failure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vm {
namespace {

using ::testing::HasSubstr;

// The whole recorded console, carriage returns included. A file that cannot be opened reads as an
// empty string, which shows up in the test as missing words in the problem.
std::string recorded(const std::string& name) {
  std::ifstream in(std::string(RAMGLANCE_TESTDATA) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The machine's first boot, with no skips until a test sets them. The machine must have at least
// one boot, as front() needs one.
BootPlan main_boot(const Machine& machine) {
  BootPlan plan;
  plan.boot = check_boots(machine).front();
  return plan;
}

// Each console here lacks a "1.." line, so its judged verdict has no plan and is replaced. The
// cases cover each way the reason can begin: the kernel failed, the kernel printed nothing, or the
// guest ran and printed no plan.
TEST(ExplainedIfUnstarted, TellsWhyInOneProblemAndKeepsThePlannedSkips) {
  const Machine& machine = *find_machine("arm64");
  BootPlan plan = main_boot(machine);
  // The guest's reason and the runner's differ, so that the last expectation can tell which of
  // them reaches the verdict.
  plan.skips = {{"the module loads", "needs CONFIG_X", "needs CONFIG_X (not set)", {"X"}}};
  struct Case {
    std::string name, console;
    std::vector<std::string> said;
  };
  for (const Case& c : {
           // Hardware-tag KASAN under QEMU's MTE, at its first allocations.
           Case{"kernel_report_and_panic",
                recorded("arm64-6.12-hardware-tags.console"),
                {"never started: the kernel failed before it ran /init: the module was never "
                 "loaded; kernel: [    T0] BUG: KASAN: slab-out-of-bounds in "
                 "__kasan_slab_alloc+0x110/0x140; kernel: [    T1] Kernel panic - not syncing: "
                 "Attempted to kill init! exitcode=0x0000000b; QEMU exited 0 after 1.5 s"}},
           // Told to run an /init the initramfs does not have, the kernel
           // looks for a root file system, and panics: no report before it.
           Case{"kernel_panic_alone",
                recorded("arm64-device-no-init.console"),
                {"never started: the kernel failed before it ran /init: the module was never "
                 "loaded; kernel: [    T1] Kernel panic - not syncing: VFS: Unable to mount root "
                 "fs on unknown-block(0,0); QEMU exited 0"}},
           Case{"kernel_stopped_silently",
                "[    T0] Booting Linux\r\n[    T1] smp: Bringing up secondary CPUs ...\r\n",
                {"the kernel failed before it ran /init",
                 "its last line: [    T1] smp: Bringing up secondary CPUs ..."}},
           Case{"qemu_refused",
                "qemu-system-aarch64: MTE requested, but not supported by the guest CPU\n",
                {"the kernel printed nothing, not even on its early console "
                 "(earlycon=pl011,0x9000000)",
                 "; qemu-system-aarch64: MTE requested, but not supported by the guest CPU"}},
           Case{"guest_bailed_out",
                "[    T1] Run /init as init process\r\nBail out! mount proc on /proc: EBUSY\r\n",
                {"never started: the guest ran as /init but printed no plan of checks; Bail "
                 "out! mount proc on /proc: EBUSY"}},
       }) {
    // Judged first, as for a real console, so the input already holds several problems, among them
    // the missing plan and the unfinished run. The one problem expected below shows that they were
    // replaced, not added to.
    const Verdict judged = judge_planned(c.console, machine, plan, false);
    const Verdict verdict =
        explained_if_unstarted(judged, c.console, plan, machine, "QEMU exited 0 after 1.5 s");
    // An assertion, not an expectation, because problems[0] is read next; the same holds for
    // checks[0] below.
    ASSERT_EQ(verdict.problems.size(), 1u) << c.name;
    // Each part is looked for on its own, so the order is tested only within a part, as where a
    // report, the panic and the ending stand in one string.
    for (const std::string& part : c.said)
      EXPECT_THAT(verdict.problems[0], HasSubstr(part)) << c.name;
    // Only the planned skip is left: the boot's other checks, which never ran, must not appear as
    // failures.
    ASSERT_EQ(verdict.checks.size(), 1u) << c.name;
    EXPECT_EQ(verdict.checks[0].skipped, "needs CONFIG_X (not set)") << c.name;
  }
}

// The plan promises 30 checks and one is reported, so the judged verdict has problems of its own.
// They must come through unchanged, since a printed plan means the guest did start.
TEST(ExplainedIfUnstarted, LeavesABootWhoseGuestPrintedItsPlanAsJudged) {
  const Machine& machine = *find_machine("arm64");
  const BootPlan plan = main_boot(machine);
  const std::string console = "[    T1] Run /init as init process\n1..30\nok 1 - x\n";
  const Verdict judged = judge_planned(console, machine, plan, false);
  const Verdict verdict = explained_if_unstarted(judged, console, plan, machine, "");
  EXPECT_EQ(verdict.problems, judged.problems);
  EXPECT_EQ(verdict.checks.size(), judged.checks.size());
}

TEST(QemuEnding, SaysHowAndWhen) {
  QemuRun run;
  // 2340 ms is 2.34 s, which one decimal place shows as "2.3 s".
  run.elapsed = std::chrono::milliseconds(2340);
  EXPECT_EQ(qemu_ending(run, std::chrono::seconds(120)), "QEMU exited 0 after 2.3 s");
  // A wait status holds the exit code in its second byte, so 1 << 8 is an exit with code 1, while
  // a plain 1 would mean death by signal 1.
  run.exit_status = 1 << 8;
  EXPECT_EQ(qemu_ending(run, std::chrono::seconds(120)), "QEMU exited 1 after 2.3 s");
  // The exit status is still that of code 1, which shows that the time limit takes precedence. The
  // text then gives the limit, not the time elapsed.
  run.timed_out = true;
  EXPECT_EQ(qemu_ending(run, std::chrono::seconds(120)), "QEMU stopped at the time limit, 120 s");
}

}  // namespace
}  // namespace vm
