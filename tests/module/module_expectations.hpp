// What a kernel's .config says about any module built for it: the
// hardening each of its objects carries, and the imports that come from the
// kernel's build options rather than from the module's code.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "kconfig.hpp"

namespace ko_test {

struct ModuleExpectations {
  // Named as --expect names them: kcfi, scs, pac, bti, modversions.
  std::set<std::string> features;
  // Symbols of the shipped list that a module built for this kernel does
  // not import.
  std::set<std::string> absent_imports;
};

ModuleExpectations expectations_for(const kconfig::Config& config);

// The option without which the module does not import a listed symbol, or
// empty for one its own code calls.
std::string_view option_behind_import(std::string_view symbol);

}  // namespace ko_test
