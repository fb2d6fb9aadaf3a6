// What a boot runs, chosen by ramglance.suite= on the kernel command line.
#pragma once

#include <string_view>
#include <vector>

#include "tap.hpp"

namespace guest {

struct Suite {
  std::string_view name;
  std::vector<Check> checks;
};

// Nothing if there is no suite of that name.
const Suite* find_suite(std::string_view name);

}  // namespace guest
