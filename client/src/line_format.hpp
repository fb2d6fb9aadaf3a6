// The module's line formats, written once and used both to parse and to render.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ramglance/ramglance.hpp"

namespace ramglance::detail {

// Literal bytes, with '#' standing for one unsigned 64-bit decimal without leading zeros.
class LineFormat {
 public:
  consteval explicit LineFormat(std::string_view pattern) : pattern_(pattern) {}

  constexpr std::size_t numbers() const { return std::ranges::count(pattern_, '#'); }
  // The longest line the module can write: 20 digits for each number.
  constexpr std::size_t longest() const { return pattern_.size() + 19 * numbers(); }

  // Accepts exactly one line of this format filling numbers(), or says where it departs.
  std::expected<void, Error> match(std::string_view text, std::span<Kib> values) const;
  void render(std::span<const Kib> values, std::string& out) const;

 private:
  std::string_view pattern_;
};

inline constexpr LineFormat ramglance_line{"Fr:#,Av:#,Fc:#\n"};
inline constexpr LineFormat meminfo_sw_line{"Sf:#,As:#\n"};
inline constexpr LineFormat meminfo_size_line{"#\n"};
inline constexpr LineFormat meminfo_spec_line{"MemTotal:       # KB\n"};

inline constexpr std::size_t longest_report =
    std::max({ramglance_line.longest(), meminfo_sw_line.longest(), meminfo_size_line.longest(),
              meminfo_spec_line.longest()});
static_assert(longest_report == 72,
              "the longest line, /proc/ramglance with three 20-digit numbers");

// Reads the decimal digits at text[pos], without a leading zero, leaving pos just after them.
Result<Kib> parse_number(std::string_view text, std::size_t& pos);

// Reads LITERAL at text[pos], leaving pos just after it, or says where text departs from it.
std::expected<void, Error> expect_literal(std::string_view text, std::size_t& pos,
                                          std::string_view literal);

// "malformed at byte N: expected EXPECTED, found <what text holds at N>".
Error malformed(std::string_view text, std::size_t byte, std::string_view expected);

// How a message names a byte: 'c', a blank, a newline, a NUL byte, byte 0x7f.
std::string describe_byte(char c);

}  // namespace ramglance::detail
