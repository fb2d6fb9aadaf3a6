#include "module_expectations.hpp"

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

}  // namespace

ModuleExpectations expectations_for(const kconfig::Config& config) {
  ModuleExpectations expected;
  for (const auto& [feature, option] : feature_options)
    if (config.built_in(option)) expected.features.emplace(feature);
  for (const auto& [symbol, option] : import_options)
    if (!config.built_in(option)) expected.absent_imports.emplace(symbol);
  return expected;
}

std::string_view option_behind_import(std::string_view symbol) {
  for (const auto& [listed, option] : import_options)
    if (listed == symbol) return option;
  return {};
}

}  // namespace ko_test
