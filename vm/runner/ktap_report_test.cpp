// The run's KTAP document as the kernel's readers need it: nesting and
// plans that count every result, a skip's directive, a boot not booted
// skipped with its reason, and a problem's text kept from ending a
// description or the whole log.
#include "ktap_report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vm {
namespace {

TEST(KtapReport, NestsTheBootsUnderTheKernelAndCountsProblemsAsFailedTests) {
  Verdict booted;
  booted.checks = {{1, true, "loads", {"count: reads 3"}},
                   {2, true, "swaps", {}, "needs CONFIG_ZRAM (not set)"},
                   {3, false, "reads", {"expected 1, got 2"}}};
  booted.problems = {
      "kernel: [    T1] Kernel panic - not syncing: VFS: Unable to mount root fs #1"};
  Verdict skipped;
  skipped.checks = {{0, true, "enforces", {}, "needs CONFIG_SECURITY_SELINUX (not set)"}};
  const std::vector<BootResult> boots{
      {"main", booted}, {"selinux", skipped, "needs CONFIG_SECURITY_SELINUX (not set)"}};
  std::ostringstream out;
  write_ktap(out, "6.1.197", boots);
  EXPECT_EQ(
      "KTAP version 1\n"
      "1..1\n"
      "  KTAP version 1\n"
      "  # Subtest: 6.1.197\n"
      "  1..2\n"
      "    KTAP version 1\n"
      "    # Subtest: main\n"
      "    1..4\n"
      "    # count: reads 3\n"
      "    ok 1 - loads\n"
      "    ok 2 - swaps # SKIP needs CONFIG_ZRAM (not set)\n"
      "    # expected 1, got 2\n"
      "    not ok 3 - reads\n"
      "    not ok 4 - kernel: [    T1] Kernel%20panic - not syncing: VFS: Unable to mount root fs "
      "%231\n"
      "  not ok 1 - main\n"
      "    KTAP version 1\n"
      "    # Subtest: selinux\n"
      "    1..1\n"
      "    ok 1 - enforces # SKIP needs CONFIG_SECURITY_SELINUX (not set)\n"
      "  ok 2 - selinux # SKIP not booted: needs CONFIG_SECURITY_SELINUX (not set)\n"
      "not ok 1 - 6.1.197\n",
      out.str());
}

}  // namespace
}  // namespace vm
