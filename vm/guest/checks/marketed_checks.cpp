// The marketed size against the number the runner planned for the boot's
// memory: a literal per capacity step on the host side, so that no second
// copy of the rounding rule stands between the module and its check.
#include <charconv>

#include "checks/checks.hpp"
#include "protocol.hpp"
#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/system.hpp"

namespace guest {

std::uint64_t planned_marketed_kib() {
  const std::optional<std::string> planned = kernel_parameter(protocol::marketed_parameter);
  if (!planned) fail(cat("the runner planned no marketed size: no ", protocol::marketed_parameter));
  std::uint64_t expected = 0;
  if (std::from_chars(planned->data(), planned->data() + planned->size(), expected).ptr !=
      planned->data() + planned->size())
    fail(cat(protocol::marketed_parameter, "=", *planned, " is no number"));
  return expected;
}

void marketed_size_is_the_planned_one() {
  const std::uint64_t expected = planned_marketed_kib();
  const std::uint64_t total = Meminfo::read().kib("MemTotal");
  note(cat(protocol::total_seen, total, " kB"));
  const std::uint64_t marketed = read_field(spec_field);
  expect_equal(cat("meminfo_spec for MemTotal ", total, " kB"), expected, marketed);
  note(cat("MemTotal ", total, " kB is marketed as ", marketed, " KB"));
}

}  // namespace guest
