// Reads a boot's console: the guest's KTAP stream, held against the runner's
// plan, and every kernel message from power-on to power-off.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"

namespace vm {

struct CheckResult {
  int number = 0;
  bool ok = false;
  std::string name;
  std::vector<std::string> diagnostics;  // the "# " lines under it, without the "# "
  // Why the check did not run, where it was skipped as the runner expected
  // (`ok` then holds).
  std::optional<std::string> skipped = std::nullopt;
};

// A check the guest must skip, with the reason it must give ("needs
// CONFIG_X") and the one shown for it ("needs CONFIG_X (not set)"), and the
// options whose lack skips it: none where the kernel's command line keeps
// its boot from running.
struct ExpectedSkip {
  std::string_view check;
  std::string guest_reason;
  std::string reason;
  std::vector<std::string_view> options = {};
};

// What the runner expects of a boot beyond its plan and its reports.
struct Expectations {
  std::span<const ExpectedSkip> skips = {};
  // The module is unsigned, on a kernel that checks signatures without
  // requiring them: its notice and its taint are no fault.
  bool unsigned_module = false;
};

struct Verdict {
  std::optional<int> plan;
  // Each planned check once, in the plan's order, then any the plan does
  // not have: a planned check the guest left out or reported twice, or
  // an unplanned one, is a failed check.
  std::vector<CheckResult> checks;
  // What is wrong beyond failed checks: a missing or short plan, an
  // unfinished run, a kernel oops, warning or taint, a timeout.
  std::vector<std::string> problems;

  bool passed() const;
};

// `tolerated` are kernel reports, by title, that the boot may show: each
// one only as a whole report, from its opening line to its closing one. A
// skip the runner does not expect, or a run of a check it expects skipped,
// fails that check.
Verdict judge_console(std::string_view console, std::span<const PlannedCheck> plan,
                      std::span<const std::string_view> tolerated,
                      const Expectations& expectations = {});

// The kernel's problems alone, for a boot that runs no checks.
std::vector<std::string> kernel_problems(std::string_view console,
                                         std::span<const std::string_view> tolerated,
                                         bool unsigned_module = false);

// The lines strictly between the first line `begin` and the next line `end`;
// nothing if either is missing.
std::optional<std::vector<std::string>> lines_between(std::string_view console,
                                                      std::string_view begin, std::string_view end);

}  // namespace vm
