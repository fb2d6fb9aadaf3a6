// What a kernel's .config says about any module built for it: the
// hardening each of its objects carries, and the imports that come from the
// kernel's build options rather than from the module's code.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace ko_test {

// Each option of a .config with its value, without the CONFIG_ prefix and
// with a string's quotes kept. "# CONFIG_X is not set" leaves X out, as
// Kconfig treats it.
using KernelConfig = std::map<std::string, std::string, std::less<>>;

// An error names the line, so a path to the wrong file is told at once.
std::expected<KernelConfig, std::string> parse_kernel_config(std::string_view text);

struct ModuleExpectations {
  // Named as --expect names them: kcfi, scs, pac, bti, modversions.
  std::set<std::string> features;
  // Symbols of the shipped list that a module built for this kernel does
  // not import.
  std::set<std::string> absent_imports;
};

ModuleExpectations expectations_for(const KernelConfig& config);

// The option without which the module does not import a listed symbol, or
// empty for one its own code calls.
std::string_view option_behind_import(std::string_view symbol);

}  // namespace ko_test
