// What each guest suite must report, held on the host so that the guest
// cannot drop, double or rename a check without failing its boot.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace vm {

struct PlannedCheck {
  protocol::CheckName name;
  // For a check that runs a table of cases: what its "count: WHAT N"
  // diagnostic counts, and the number of rows it must have run.
  struct Rows {
    std::string_view what;
    long long count;
  };
  std::optional<Rows> rows = std::nullopt;
};

// The checks of `suite` in the order the guest runs them; empty if the
// suite is unknown, which no boot passes.
std::span<const PlannedCheck> planned_checks(std::string_view suite);

// Each option some planned check or suite needs that a module will do for,
// once, sorted: what a kernel building it as a module must have loaded
// before the checks.
std::vector<std::string_view> module_options();

}  // namespace vm
