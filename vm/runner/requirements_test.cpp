// The runner tells the guest what to skip and expects just those skips: a
// wrong plan here would let a kernel pass checks it never ran.
#include "requirements.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "plan.hpp"
#include "protocol.hpp"

namespace vm {
namespace {

using name = protocol::check;

const Machine& arm64() { return *find_machine("arm64"); }

const Boot& boot_named(std::string_view boot_name) {
  static const std::vector<Boot> boots = check_boots(arm64());
  for (const Boot& boot : boots)
    if (boot.name == boot_name) return boot;
  throw std::runtime_error("no boot " + std::string(boot_name));
}

// A kernel with every option any arm64 boot needs, built in, but those
// `changed` sets otherwise.
kconfig::Config kernel(std::string_view changed = "") {
  kconfig::Config config = *kconfig::parse(changed);
  const auto add = [&](const protocol::Needs& needs) {
    // An option `changed` sets keeps its value: the clash is refused.
    for (const protocol::Need& need : needs) (void)config.add({std::string(need.option), "y"});
  };
  for (const Boot& boot : check_boots(arm64())) {
    add(protocol::needs_of_suite(boot.suite));
    for (const PlannedCheck& check : planned_checks(boot.suite)) add(check.name.needs());
  }
  return config;
}

std::vector<std::string> skipped(const BootPlan& plan) {
  std::vector<std::string> out;
  for (const ExpectedSkip& skip : plan.skips)
    out.push_back(std::string(skip.check) + " | " + skip.guest_reason + " | " + skip.reason);
  return out;
}

std::string line(const protocol::CheckName& check, std::string_view guest, std::string_view shown) {
  return std::string(check.text()) + " | " + std::string(guest) + " | " + std::string(shown);
}

// check-kernel hands the guest the kernel's own modules for these: one
// missed here is a check skipped on a kernel that builds it as a module.
TEST(Plan, ListsEachOptionAModuleWillDoForOnce) {
  // Beside the main suite's: the ram disks of the robust suites, virtio-mem
  // of the mm suite.
  EXPECT_EQ(module_options(),
            (std::vector<std::string_view>{"BLK_DEV_RAM", "VIRTIO_BLK", "VIRTIO_MEM", "VIRTIO_PCI",
                                           "ZRAM", "ZSMALLOC"}));
}

TEST(PlanBoot, SkipsWhatAKernelLacksAndNothingElse) {
  const kconfig::Config whole = kernel();
  const BootPlan everything = plan_boot(arm64(), boot_named("main"), &whole);
  EXPECT_EQ(everything.not_booted, std::nullopt);
  EXPECT_TRUE(everything.skips.empty());
  EXPECT_EQ(everything.unmet_options, "");
  EXPECT_TRUE(plan_boot(arm64(), boot_named("main"), nullptr).skips.empty());

  // A module will do for zram; a memory cgroup must be built in.
  const kconfig::Config zram_module = kernel("CONFIG_ZRAM=m\nCONFIG_ZSMALLOC=m\n");
  EXPECT_TRUE(plan_boot(arm64(), boot_named("main"), &zram_module).skips.empty());

  const kconfig::Config lacking = kernel("# CONFIG_ZRAM is not set\nCONFIG_MEMCG=m\n");
  const BootPlan main = plan_boot(arm64(), boot_named("main"), &lacking);
  EXPECT_EQ(main.not_booted, std::nullopt);
  EXPECT_EQ(main.unmet_options, "ZRAM,MEMCG");
  EXPECT_EQ(
      skipped(main),
      (std::vector<std::string>{
          line(name::swap, "needs CONFIG_ZRAM", "needs CONFIG_ZRAM (not set)"),
          line(name::values, "needs CONFIG_ZRAM", "needs CONFIG_ZRAM (not set)"),
          line(name::meminfo_source_values, "needs CONFIG_ZRAM", "needs CONFIG_ZRAM (not set)"),
          line(name::command_on_pressure, "needs CONFIG_ZRAM, CONFIG_MEMCG",
               "needs CONFIG_ZRAM (not set), CONFIG_MEMCG (module)"),
          line(name::cgroup_pressure_disabled, "needs CONFIG_MEMCG", "needs CONFIG_MEMCG (module)"),
      }));
}

TEST(PlanBoot, DoesNotBootABootThatCannotRun) {
  const kconfig::Config no_selinux = kernel("# CONFIG_SECURITY_SELINUX is not set\n");
  const BootPlan selinux = plan_boot(arm64(), boot_named("selinux"), &no_selinux);
  EXPECT_EQ(selinux.not_booted, "needs CONFIG_SECURITY_SELINUX (not set)");
  ASSERT_EQ(selinux.skips.size(), planned_checks("selinux").size());
  const Verdict verdict = skipped_boot(selinux);
  EXPECT_TRUE(verdict.passed());
  EXPECT_EQ(verdict.checks.front().name, name::loads);
  EXPECT_EQ(verdict.checks.front().skipped, "needs CONFIG_SECURITY_SELINUX (not set)");

  // The pressure boot leaves out cgroup_disable=pressure, which a kernel
  // that keeps its built-in command line cannot.
  Machine gki = arm64();
  gki.kernel_own_args = {"console=ttynull", "cgroup_disable=pressure"};
  const kconfig::Config whole = kernel();
  EXPECT_EQ(plan_boot(gki, boot_named("pressure"), &whole).not_booted,
            "needs a kernel command line without cgroup_disable=pressure (CONFIG_CMDLINE)");
  EXPECT_EQ(plan_boot(arm64(), boot_named("pressure"), &whole).not_booted, std::nullopt);
}

TEST(PrintRequirements, ShowsEachOptionOnceWithWhatItsLackSkips) {
  const kconfig::Config config = kernel("# CONFIG_ZRAM is not set\nCONFIG_ZSMALLOC=m\n");
  const std::vector<BootPlan> plans{plan_boot(arm64(), boot_named("main"), &config)};
  std::ostringstream out;
  print_requirements(out, plans, config);
  const std::string table = out.str();
  EXPECT_NE(table.find("  CONFIG_ZRAM                       missing: 4 checks skipped\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("  CONFIG_ZSMALLOC                   module\n"), std::string::npos);
  EXPECT_NE(table.find("  CONFIG_SWAP                       built in\n"), std::string::npos);
  EXPECT_EQ(table.find("CONFIG_SWAP", table.find("CONFIG_SWAP") + 1), std::string::npos);
}

// A check skipped for two options counts under each; a boot not booted
// counts its checks under what its suite lacks, and under nothing where
// the kernel's command line keeps it from running.
TEST(PrintRequirements, CountsEachSkippedCheckUnderEachOptionItLacks) {
  Machine gki = arm64();
  gki.kernel_own_args = {"console=ttynull", "cgroup_disable=pressure"};
  const kconfig::Config config =
      kernel("# CONFIG_SECURITY_SELINUX is not set\n# CONFIG_ZRAM is not set\nCONFIG_MEMCG=m\n");
  std::vector<BootPlan> plans;
  for (std::string_view boot : {"main", "selinux", "pressure"})
    plans.push_back(plan_boot(gki, boot_named(boot), &config));
  ASSERT_EQ(plans.back().not_booted,
            "needs a kernel command line without cgroup_disable=pressure (CONFIG_CMDLINE)");
  std::ostringstream out;
  print_requirements(out, plans, config);
  const std::string table = out.str();
  for (const std::string& row : std::vector<std::string>{
           "  CONFIG_ZRAM                       missing: 4 checks skipped\n",
           // The main boot's two, one beside zram; not the pressure boot's.
           "  CONFIG_MEMCG                      missing (a module, needed built in): 2 checks"
           " skipped\n",
           "  CONFIG_SECURITY_SELINUX           missing: " +
               std::to_string(planned_checks("selinux").size()) + " checks skipped\n",
       })
    EXPECT_NE(table.find(row), std::string::npos) << row << table;
}

}  // namespace
}  // namespace vm
