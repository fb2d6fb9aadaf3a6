// The public parsers: the module's four lines, /proc/meminfo, and the way back to text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "line_format.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance {

namespace {

// Matches FORMAT and hands its numbers to BUILD. (GCC 12's std::expected has no transform.)
template <class Format, class Build>
auto parse_line(Format format, std::string_view text, Build build)
    -> Result<decltype(build(typename Format::Values{}))> {
  auto values = format.match(text);
  if (!values) return std::unexpected(std::move(values).error());
  return build(*values);
}

}  // namespace

// The indexes follow the order of '#' in the format: "Fr:10,Av:20,Fc:5\n" gives free 10, available
// 20 and file_lru 5.
Result<MemoryReport> parse_ramglance(std::string_view text) {
  return parse_line(detail::ramglance_line, text, [](const auto& v) {
    return MemoryReport{.free = v[0], .available = v[1], .file_lru = v[2]};
  });
}

Result<SwapReport> parse_meminfo_sw(std::string_view text) {
  return parse_line(detail::meminfo_sw_line, text,
                    [](const auto& v) { return SwapReport{.swap_free = v[0], .anon_lru = v[1]}; });
}

Result<Kib> parse_meminfo_size(std::string_view text) {
  return parse_line(detail::meminfo_size_line, text, [](const auto& v) { return v[0]; });
}

// The format's blanks and its capital "KB" must match exactly, so a line ending in "kB" is
// refused.
Result<Kib> parse_meminfo_spec(std::string_view text) {
  return parse_line(detail::meminfo_spec_line, text, [](const auto& v) { return v[0]; });
}

// Makes one pass that collects eight values in whatever order their lines come, then checks that
// none is missing and adds the active and inactive halves. Reader::meminfo_snapshot also calls it
// on text that is still incomplete and reads on after an error, so a cut text must fail and not
// yield a partial result.
Result<Meminfo> parse_meminfo(std::string_view text) {
  enum : std::size_t {
    mem_total,
    mem_free,
    mem_available,
    swap_free,
    active_anon,
    inactive_anon,
    active_file,
    inactive_file,
    key_count
  };
  // In the order of the enum above: a key's position here is its index in values and found_at.
  static constexpr std::array<std::string_view, key_count> keys{
      "MemTotal",     "MemFree",        "MemAvailable", "SwapFree",
      "Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)"};
  std::array<Kib, key_count> values{};
  // Zero can serve as the mark because a value always starts after its key, a colon and a blank.
  std::array<std::size_t, key_count> found_at{};  // where each value starts; 0 while not found
  const auto found = [&](std::size_t index) { return found_at[index] != 0; };

  // Lines are "Key:<blanks>number kB\n", the kernel's own layout. Only the lines needed are
  // checked; one of them twice is refused, since the kernel never writes a key twice and either
  // value could be the wrong one.
  for (std::size_t line = 0; line < text.size();) {
    // A last line without a newline runs to the end of the text.
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::size_t colon = text.substr(0, end).find(':', line);
    // Without a colon in the line, the search gives npos, which is never below end, so the line is
    // skipped like one with an unknown key.
    const auto key =
        colon < end ? std::ranges::find(keys, text.substr(line, colon - line)) : keys.end();
    // For an unknown key this is key_count, one past both arrays, so key must be tested before
    // index is used.
    const auto index = static_cast<std::size_t>(std::distance(keys.begin(), key));
    if (key != keys.end() && found(index)) {
      return std::unexpected(Error{Errc::malformed, colon,
                                   "malformed at byte " + std::to_string(colon) + ": a second " +
                                       std::string(*key) + " line"});
    }
    if (key != keys.end()) {
      std::size_t pos = colon + 1;
      if (auto blank = detail::expect_literal(text, pos, " "); !blank) {
        return std::unexpected(std::move(blank).error());
      }
      while (pos < text.size() && text[pos] == ' ') ++pos;
      // Marks the key as seen and keeps the offset for the error of a sum that overflows.
      found_at[index] = pos;
      const auto number = detail::parse_number(text, pos);
      if (!number) return std::unexpected(number.error());
      // The newline is part of what is required: a text cut inside "MemFree: 12345 kB\n", say
      // after "123", is refused and not read as 123.
      if (auto unit = detail::expect_literal(text, pos, " kB\n"); !unit) {
        return std::unexpected(std::move(unit).error());
      }
      values[index] = *number;
    }
    // After a last line without a newline this is one past the text's size, which also ends the
    // loop.
    line = end + 1;
  }
  // Names the first missing key in the order of keys, so an empty text reports "no MemTotal line".
  if (const auto missing = std::ranges::find(found_at, 0u); missing != found_at.end()) {
    const auto key = keys[static_cast<std::size_t>(std::distance(found_at.begin(), missing))];
    return std::unexpected(Error{Errc::malformed, text.size(), "no " + std::string(key) + " line"});
  }

  // The kernel's counters cannot add up past 2^64 KiB; a sum that does is no real reading.
  const auto sum = [&](std::size_t first, std::size_t second) -> Result<Kib> {
    Kib total;
    if (!__builtin_add_overflow(values[first], values[second], &total)) return total;
    // Points at the later of the two values, wherever the lines stand in the text.
    const std::size_t byte = std::max(found_at[first], found_at[second]);
    return std::unexpected(detail::out_of_range("sum", byte,
                                                {keys[first], " + ", keys[second], " is more than ",
                                                 std::to_string(std::numeric_limits<Kib>::max())}));
  };
  const auto file_lru = sum(active_file, inactive_file);
  if (!file_lru) return std::unexpected(file_lru.error());
  const auto anon_lru = sum(active_anon, inactive_anon);
  if (!anon_lru) return std::unexpected(anon_lru.error());
  return Meminfo{.free = values[mem_free],
                 .available = values[mem_available],
                 .file_lru = *file_lru,
                 .swap_free = values[swap_free],
                 .anon_lru = *anon_lru,
                 .usable_total = values[mem_total]};
}

// The inverse of the four line parsers, one line for each, though each of them accepts its own
// line alone and not the joined text.
std::string report_lines(const Snapshot& snapshot) {
  std::string out;
  // Room for four lines of the longest kind, 4 * 72 = 288 bytes, so rendering never has to
  // reallocate.
  out.reserve(4 * detail::longest_report);
  // Values go in the order of '#' in the format. An array of the wrong length does not compile,
  // but two values swapped would go unnoticed.
  detail::ramglance_line.render(std::array{snapshot.free, snapshot.available, snapshot.file_lru},
                                out);
  detail::meminfo_sw_line.render(std::array{snapshot.swap_free, snapshot.anon_lru}, out);
  detail::meminfo_size_line.render(std::array{snapshot.usable_total}, out);
  detail::meminfo_spec_line.render(std::array{snapshot.marketed_total}, out);
  return out;
}

}  // namespace ramglance
