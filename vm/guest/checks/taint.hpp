// The kernel's taint flags: those a boot may show, and the check of them.
#pragma once

#include <cstdint>
#include <string_view>

namespace guest {

// Taint flags by bit number.
inline constexpr std::uint64_t taint_warning = std::uint64_t{1} << 9;
inline constexpr std::uint64_t taint_out_of_tree = std::uint64_t{1} << 12;
inline constexpr std::uint64_t taint_unsigned_module = std::uint64_t{1} << 13;

// Fails, naming the flags by the kernel's letters, if the kernel is tainted
// `flags` beyond `allowed`. The unsigned-module flag is allowed as well
// exactly where `cmdline` carries ramglance.unsigned_module=1: the runner
// boots such a module on a kernel that checks signatures without
// requiring them.
void expect_taint_within(std::uint64_t flags, std::uint64_t allowed, std::string_view cmdline);

}  // namespace guest
