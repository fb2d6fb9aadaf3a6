// What a kernel lacks of what the checks need, from its .config: which
// checks the guest must skip and why, which boots cannot run at all, and
// the table of requirements shown before the first boot.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console.hpp"
#include "kconfig.hpp"
#include "machines.hpp"

namespace vm {

struct BootPlan {
  Boot boot;
  // Why the boot cannot run at all (a need of its suite, an argument it
  // must leave out that the kernel builds in); then it is not booted, and
  // `skips` has every planned check.
  std::optional<std::string> not_booted;
  // The checks the guest must skip, with their reasons.
  std::vector<ExpectedSkip> skips;
  // What ramglance.unmet lists, comma-separated; empty if nothing.
  std::string unmet_options;
};

// `boot` on `machine` with the kernel `config` describes; with no config,
// everything is taken as there.
BootPlan plan_boot(const Machine& machine, const Boot& boot, const kconfig::Config* config);

// The verdict of a boot not booted: each planned check skipped.
Verdict skipped_boot(const BootPlan& plan);

// `console` judged as the runner judges the boot `plan` plans on `machine`:
// its checks, skips and tolerated reports, and whether the module was
// unsigned.
Verdict judge_planned(std::string_view console, const Machine& machine, const BootPlan& plan,
                      bool unsigned_module);

// Each option the boots' checks and suites need, once: built in, module or
// missing, and what misses it skips.
void print_requirements(std::ostream& out, std::span<const BootPlan> plans,
                        const kconfig::Config& config);

}  // namespace vm
