// A trigger's text, "some:150ms/1s", and the times in it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "line_format.hpp"
#include "ramglance/pressure.hpp"

namespace ramglance {

namespace {

// The kernel reads both times as 32-bit counts of microseconds.
constexpr std::uint64_t longest_time_us = std::numeric_limits<std::uint32_t>::max();

struct TimeUnit {
  std::string_view name;
  std::uint64_t us;
};
// Largest first, as trigger_text picks them; parsing tries the two-letter names before "s".
constexpr std::array<TimeUnit, 3> time_units{{{"s", 1000000}, {"ms", 1000}, {"us", 1}}};

// A time at text[pos], "150ms", as microseconds above 0 that fit the kernel's 32 bits.
Result<std::chrono::microseconds> parse_time(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  // No time starts with 0: neither 0 nor a leading zero is one.
  if (pos < text.size() && text[pos] == '0') {
    return std::unexpected(detail::malformed(text, start, "a time above 0"));
  }
  const auto number = detail::parse_number(text, pos);
  if (!number) return std::unexpected(number.error());
  const auto unit = std::ranges::find_if(time_units.rbegin(), time_units.rend(), [&](auto u) {
    return detail::literal_at(text, pos, u.name);
  });
  if (unit == time_units.rend()) {
    // After the 'u' or 'm' of a two-letter unit, the text departs at the byte after it.
    if (pos < text.size() && (text[pos] == 'u' || text[pos] == 'm'))
      return std::unexpected(detail::malformed(text, pos + 1, "'s'"));
    return std::unexpected(detail::malformed(text, pos, "a unit, us, ms or s"));
  }
  pos += unit->name.size();
  std::uint64_t us;
  if (__builtin_mul_overflow(*number, unit->us, &us) || us > longest_time_us) {
    return std::unexpected(
        detail::out_of_range("time", start, {"more than ", std::to_string(longest_time_us), "us"}));
  }
  return std::chrono::microseconds(us);
}

}  // namespace

Result<std::chrono::microseconds> parse_pressure_time(std::string_view text) {
  std::size_t pos = 0;
  const auto time = parse_time(text, pos);
  if (time && pos != text.size())
    return std::unexpected(detail::malformed(text, pos, "end of data"));
  return time;
}

std::string pressure_time_text(std::chrono::microseconds time) {
  const auto us = static_cast<std::uint64_t>(time.count());
  // Microseconds divide every time, so the search always finds a unit.
  const auto unit = std::ranges::find_if(time_units, [&](auto u) { return us % u.us == 0; });
  return std::to_string(us / unit->us) + std::string(unit->name);
}

Result<PressureTrigger> parse_pressure_trigger(std::string_view text) {
  PressureTrigger trigger;
  if (text.empty() || (text[0] != 's' && text[0] != 'f'))
    return std::unexpected(detail::malformed(text, 0, "some or full"));
  trigger.stall = text[0] == 'f' ? Stall::full : Stall::some;
  std::size_t pos = 0;
  if (auto stall = detail::expect_literal(text, pos, stall_name(trigger.stall)); !stall) {
    return std::unexpected(std::move(stall).error());
  }
  if (auto colon = detail::expect_literal(text, pos, ":"); !colon) {
    return std::unexpected(std::move(colon).error());
  }
  const std::size_t threshold_at = pos;
  const auto threshold = parse_time(text, pos);
  if (!threshold) return std::unexpected(threshold.error());
  if (auto slash = detail::expect_literal(text, pos, "/"); !slash) {
    return std::unexpected(std::move(slash).error());
  }
  const auto window = parse_time(text, pos);
  if (!window) return std::unexpected(window.error());
  if (pos != text.size()) return std::unexpected(detail::malformed(text, pos, "end of data"));
  if (*threshold > *window) {
    return std::unexpected(
        detail::out_of_range("threshold", threshold_at, {"longer than the window"}));
  }
  trigger.threshold = *threshold;
  trigger.window = *window;
  return trigger;
}

std::string trigger_text(const PressureTrigger& trigger) {
  return std::string(stall_name(trigger.stall)) + ':' + pressure_time_text(trigger.threshold) +
         '/' + pressure_time_text(trigger.window);
}

}  // namespace ramglance
