// A boot that checks the marketed size aims its memory at one capacity
// step, with an -m written for the project's kernels. A kernel that keeps
// more for itself (or less) lands the usable total beside the step, where
// the planned size is not the module's to show. The guest says the MemTotal
// it saw; a boot that missed is booted again with its -m moved by as much,
// and one that still misses fails as the bench's miss, never as a check of
// the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console.hpp"
#include "machines.hpp"

namespace vm {

struct StepMiss {
  // The MemTotal the guest saw.
  std::uint64_t seen_kib;
  MarketedSize step;
};

// How `boot` on `machine` missed the step it aims at, by the MemTotal the
// guest reported in `verdict`; nothing if it landed there, planned no size
// or reported no MemTotal.
std::optional<StepMiss> missed_step(const Machine& machine, const Boot& boot,
                                    const Verdict& verdict);

// What the miss was, in a few words.
std::string describe(const StepMiss& miss);

// The -m, in MiB ("8512M"), that moves the usable total of a boot of
// `memory` from where it missed to inside the step; nothing if `memory` is
// no size in M or G.
std::optional<std::string> memory_landing_on_step(std::string_view memory, const StepMiss& miss);

// The verdict of a boot that missed its step: each check that failed
// skipped, since none judged the module at the size planned for it, and the
// miss a problem of the bench's, beside those of `judged` (the kernel's,
// QEMU's). The checks that passed stay.
inline constexpr std::string_view not_judged =
    "not judged: the boot's memory missed the capacity step it aims at";
Verdict missed_step_verdict(const StepMiss& miss, Verdict judged);

}  // namespace vm
