/*
 * Fails on taint bits outside an allowed mask, which the kernel command line can widen, and spells
 * both masks in letters.
 */
#include "checks/taint.hpp"

#include <string>

#include "protocol.hpp"
#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

// The letters the kernel uses for its taint flags, by bit number.
std::string taint_letters(std::uint64_t flags) {
  static constexpr std::string_view letters = "PFSRMBUDAWCIOELKXT";
  std::string out;
  for (std::size_t bit = 0; bit < 64; ++bit) {
    if (!(flags >> bit & 1)) continue;
    // Bit 18 is the first past the letters and prints as (bit 18).
    out += bit < letters.size() ? std::string(1, letters[bit]) : cat("(bit ", bit, ")");
  }
  return out.empty() ? "none" : out;
}

}  // namespace

void expect_taint_within(std::uint64_t flags, std::uint64_t allowed, std::string_view cmdline) {
  if (kernel_parameter(protocol::unsigned_module_parameter, cmdline) == "1")
    allowed |= taint_unsigned_module;
  // Allowed flags may be absent: 0x3000 against 0x1000 leaves 0x2000 and fails, while 0 passes.
  if (flags & ~allowed)
    fail(cat("the kernel is tainted ", taint_letters(flags), "; only ", taint_letters(allowed),
             " is expected"));
}

}  // namespace guest
