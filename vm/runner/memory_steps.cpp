/*
 * Finds out whether a boot's usable memory landed in the capacity step it aims at, and if not,
 * which -m would bring it there. missed_step takes the total from the verdict's diagnostics and
 * returns a StepMiss, from which the other functions word the miss, move the memory or rewrite the
 * verdict. A step runs from just above `above_kib` up to and including `kib`.
 */
#include "memory_steps.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "protocol.hpp"

namespace vm {

namespace {

constexpr std::int64_t kib_per_mib = 1024;
// Where a boot booted again aims its total, inside the step's end it
// missed: clear of what the kernel's reserve varies by from boot to boot.
constexpr std::int64_t margin_kib = 32 * kib_per_mib;

// The number and the unit must make up the whole text: "8376784 kBs" gives nothing, and so does a
// leading space or sign.
std::optional<std::uint64_t> number_before(std::string_view text, std::string_view unit) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || std::string_view(last, end) != unit) return std::nullopt;
  return value;
}

// Takes the first total that can be read; a line with the right prefix but an unreadable number
// does not end the search.
std::optional<std::uint64_t> seen_total_kib(const Verdict& verdict) {
  for (const CheckResult& check : verdict.checks)
    for (std::string_view line : check.diagnostics)
      if (line.starts_with(protocol::total_seen))
        if (auto kib = number_before(line.substr(protocol::total_seen.size()), " kB")) return kib;
  return std::nullopt;
}

// Holds only for a real miss, where not below means above. A total equal to `above_kib` is below,
// as the step leaves out its lower end.
bool below(const StepMiss& miss) { return miss.seen_kib <= miss.step.above_kib; }

}  // namespace

std::optional<StepMiss> missed_step(const Machine& machine, const Boot& boot,
                                    const Verdict& verdict) {
  const MarketedSize* step = planned_marketed(machine, boot);
  if (!step) return std::nullopt;
  const std::optional<std::uint64_t> seen = seen_total_kib(verdict);
  // For the step from 8388608 to 12582912, a total of 8388608 misses and 12582912 lands.
  if (!seen || (*seen > step->above_kib && *seen <= step->kib)) return std::nullopt;
  return StepMiss{*seen, *step};
}

std::string describe(const StepMiss& miss) {
  const std::uint64_t end = below(miss) ? miss.step.above_kib : miss.step.kib;
  return "MemTotal " + std::to_string(miss.seen_kib) + " kB is " +
         (below(miss) ? "not above " : "above ") + std::to_string(end) +
         " kB, beside the step marketed as " + std::to_string(miss.step.kib) +
         " KiB that the boot aims at: the kernel keeps " + (below(miss) ? "more" : "less") +
         " memory for itself than the boot's -m allows for";
}

std::optional<std::string> memory_landing_on_step(std::string_view memory, const StepMiss& miss) {
  std::optional<std::uint64_t> size = number_before(memory, "M");
  std::int64_t memory_kib = 0;
  if (size) {
    memory_kib = static_cast<std::int64_t>(*size) * kib_per_mib;
  } else if ((size = number_before(memory, "G"))) {
    memory_kib = static_cast<std::int64_t>(*size) * kib_per_mib * 1024;
  } else {
    return std::nullopt;
  }
  const std::int64_t target = below(miss)
                                  ? static_cast<std::int64_t>(miss.step.above_kib) + margin_kib
                                  : static_cast<std::int64_t>(miss.step.kib) - margin_kib;
  // Signed, because a total above the step needs a negative shift. From "8448M" with 8376784 seen
  // and the step starting at 8388608, the target is 8421376 and the shift 44592; a sixteenth more
  // is 2787, which makes 8698131 KiB, or "8495M".
  const std::int64_t shift = target - static_cast<std::int64_t>(miss.seen_kib);
  // The kernel's memory map and page tables grow and shrink with the
  // memory, by a sixtieth of it with 4 KiB pages: a sixteenth more keeps
  // the total from falling short of the target.
  const std::int64_t moved_kib = memory_kib + shift + shift / 16;
  // A shift down may exceed the memory there was, which leaves no size to boot with.
  if (moved_kib <= 0) return std::nullopt;
  // Rounds up to whole MiB.
  return std::to_string((moved_kib + kib_per_mib - 1) / kib_per_mib) + "M";
}

Verdict missed_step_verdict(const StepMiss& miss, Verdict judged) {
  for (CheckResult& check : judged.checks)
    if (!check.ok) {
      // Clears the failure so that only the problem added below counts against the boot. Checks
      // skipped earlier with `ok` set keep their own reason.
      check.ok = true;
      check.skipped = not_judged;
    }
  judged.problems.push_back("the bench's miss, not the module's: " + describe(miss));
  return judged;
}

}  // namespace vm
