#include "kernel_config.hpp"

#include <array>
#include <utility>

namespace ko_test {
namespace {

// The options that put each feature into every object Kbuild compiles:
// the compiler flags of the kernel's Makefiles, not the options the
// kernel's own code uses. ARM64_BTI (user space) and ARM64_PTR_AUTH
// (user space's keys) are on in many kernels that build neither into
// their modules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> feature_options = {{
    {"kcfi", "CFI_CLANG"},
    {"scs", "SHADOW_CALL_STACK"},
    {"pac", "ARM64_PTR_AUTH_KERNEL"},
    {"bti", "ARM64_BTI_KERNEL"},
    {"modversions", "MODVERSIONS"},
}};

// -fstack-protector-strong guards the report routines (a struct sysinfo on
// the stack); plain -fstack-protector guards none of them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> import_options = {{
    {"__stack_chk_fail", "STACKPROTECTOR_STRONG"},
}};

bool enabled(const KernelConfig& config, std::string_view option) {
  const auto found = config.find(option);
  return found != config.end() && found->second == "y";
}

}  // namespace

std::expected<KernelConfig, std::string> parse_kernel_config(std::string_view text) {
  KernelConfig config;
  int number = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    const size_t equals = line.find('=');
    if (!line.starts_with("CONFIG_") || equals == std::string_view::npos || equals == 7)
      return std::unexpected("line " + std::to_string(number) + ": not a CONFIG_ option: '" +
                             std::string(line) + "'");
    config.emplace(line.substr(7, equals - 7), line.substr(equals + 1));
  }
  if (config.empty()) return std::unexpected("no CONFIG_ options: not a kernel's .config");
  return config;
}

ModuleExpectations expectations_for(const KernelConfig& config) {
  ModuleExpectations expected;
  for (const auto& [feature, option] : feature_options)
    if (enabled(config, option)) expected.features.emplace(feature);
  for (const auto& [symbol, option] : import_options)
    if (!enabled(config, option)) expected.absent_imports.emplace(symbol);
  return expected;
}

std::string_view option_behind_import(std::string_view symbol) {
  for (const auto& [listed, option] : import_options)
    if (listed == symbol) return option;
  return {};
}

}  // namespace ko_test
