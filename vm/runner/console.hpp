// Reads a boot's console: the guest's TAP stream and the kernel's messages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

struct CheckResult {
  int number = 0;
  bool ok = false;
  std::string name;
  std::vector<std::string> diagnostics;  // the "# " lines under it, without the "# "
};

struct Verdict {
  std::optional<int> plan;
  std::vector<CheckResult> checks;
  // What is wrong beyond failed checks: a missing or short plan, a kernel
  // oops, warning or taint, a timeout.
  std::vector<std::string> problems;

  bool passed() const;
};

// `expected_warnings` are kernel warnings, by message, that the boot
// provokes on purpose; any other one is a problem.
Verdict judge_console(std::string_view console,
                      std::span<const std::string_view> expected_warnings);

// The kernel's problems alone, for a boot that prints no TAP.
std::vector<std::string> kernel_problems(std::string_view console,
                                         std::span<const std::string_view> expected_warnings);

// The lines strictly between the first line `begin` and the next line `end`;
// nothing if either is missing.
std::optional<std::vector<std::string>> lines_between(std::string_view console,
                                                      std::string_view begin, std::string_view end);

}  // namespace vm
