// The module's line formats, written once and used both to parse and to render.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "ramglance/ramglance.hpp"

namespace ramglance::detail {

// "malformed at byte N: expected EXPECTED, found <what text holds at N>".
[[gnu::cold]] Error malformed(std::string_view text, std::size_t byte, std::string_view expected);

// Errc::out_of_range: "WHAT out of range at byte N: " and the parts of WHY, in one allocation.
[[gnu::cold]] Error out_of_range(std::string_view what, std::size_t byte,
                                 std::initializer_list<std::string_view> why);

// How a message names a byte: 'c', a blank, a newline, a NUL byte, byte 0x7f.
std::string describe_byte(char c);

// Whether LITERAL is at text[pos]. Of a literal known at compile time, the compiler makes a few
// wide compares.
constexpr bool literal_at(std::string_view text, std::size_t pos, std::string_view literal) {
  return text.size() - pos >= literal.size() &&
         std::char_traits<char>::compare(text.data() + pos, literal.data(), literal.size()) == 0;
}

// The error of LITERAL missing at text[pos], at the first byte that departs from it.
[[gnu::cold]] Error literal_error(std::string_view text, std::size_t pos, std::string_view literal);

// Reads LITERAL at text[pos], leaving pos just after it, or says where text departs from it.
inline std::expected<void, Error> expect_literal(std::string_view text, std::size_t& pos,
                                                 std::string_view literal) {
  if (!literal_at(text, pos, literal)) return std::unexpected(literal_error(text, pos, literal));
  pos += literal.size();
  return {};
}

enum class NumberFault : std::uint8_t { none, no_digit, leading_zero, too_big };

// A byte's value as a decimal digit: more than 9 for a byte that is no digit. Unsigned, so that
// one compare tests both bounds and the sum needs no sign extension.
constexpr unsigned digit_value(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }

// The digits at text[pos] as VALUE, pos left after them, or what is wrong with them (pos and
// VALUE left as they were). It builds no Error, which keeps a good line cheap.
inline NumberFault scan_number(std::string_view text, std::size_t& pos, Kib& value) {
  const std::size_t start = pos;
  std::size_t end = start;
  Kib number = 0;  // modulo 2^64, which is the number itself unless the checks below refuse it
  for (; end < text.size(); ++end) {
    const unsigned digit = digit_value(text[end]);
    if (digit > 9) break;
    number = 10 * number + digit;
  }
  const std::string_view digits(text.data() + start, end - start);
  if (digits.empty()) return NumberFault::no_digit;
  if (digits.size() > 1 && digits[0] == '0') return NumberFault::leading_zero;
  // Without leading zeros, a longer number is a larger one, and of two as long, the one whose
  // digits sort later: no overflow check for each digit.
  constexpr std::string_view max_digits = "18446744073709551615";
  if (digits.size() > max_digits.size() ||
      (digits.size() == max_digits.size() && digits > max_digits)) {
    return NumberFault::too_big;
  }
  pos = end;
  value = number;
  return NumberFault::none;
}

// The error of FAULT in the number at text[start].
[[gnu::cold]] Error number_error(std::string_view text, std::size_t start, NumberFault fault);

// Reads the decimal digits at text[pos], without a leading zero, leaving pos just after them.
inline Result<Kib> parse_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  Kib value;
  const NumberFault fault = scan_number(text, pos, value);
  if (fault != NumberFault::none) return std::unexpected(number_error(text, start, fault));
  return value;
}

// A format as a template argument: "Fr:#,Av:#,Fc:#\n".
template <std::size_t Size>
struct Pattern {
  consteval Pattern(const char (&text)[Size]) { std::ranges::copy(text, chars); }
  constexpr std::string_view view() const { return {chars, Size - 1}; }
  char chars[Size];
};

// Literal bytes, with '#' standing for one unsigned 64-bit decimal without leading zeros. Each
// format's matcher is compiled for it: its literals are constants and its loop is unrolled.
template <Pattern P>
class LineFormat {
 public:
  static constexpr std::size_t numbers = std::ranges::count(P.view(), '#');
  // The longest line the module can write: 20 digits for each number.
  static constexpr std::size_t longest = P.view().size() + 19 * numbers;
  using Values = std::array<Kib, numbers>;

  // Accepts exactly one line of this format, or says where it departs.
  static Result<Values> match(std::string_view text) {
    Values values{};  // set on every path that returns them, which GCC 12 does not see
    if (auto matched = match_from<0>(text, 0, values); !matched) {
      return std::unexpected(std::move(matched).error());
    }
    return values;
  }

  static void render(const Values& values, std::string& out) {
    auto value = values.begin();
    for (const char c : P.view()) {
      if (c != '#') {
        out += c;
        continue;
      }
      char digits[std::numeric_limits<Kib>::digits10 + 1];
      const auto end = std::to_chars(std::begin(digits), std::end(digits), *value++).ptr;
      out.append(digits, end);
    }
  }

 private:
  // The literal bytes before number INDEX; for INDEX == numbers, those after the last.
  // (By index: GCC 12 under UBSan cannot evaluate string_view::find on P at compile time.)
  static consteval std::string_view literal(std::size_t index) {
    const std::string_view pattern = P.view();
    std::size_t begin = 0;
    for (; index > 0; --index) {
      while (pattern[begin] != '#') ++begin;
      ++begin;
    }
    std::size_t end = begin;
    while (end < pattern.size() && pattern[end] != '#') ++end;
    return pattern.substr(begin, end - begin);
  }

  // Matches the text at POS from literal INDEX on.
  template <std::size_t Index>
  static std::expected<void, Error> match_from(std::string_view text, std::size_t pos,
                                               Values& values) {
    constexpr std::string_view expected = literal(Index);
    if (auto found = expect_literal(text, pos, expected); !found) return found;
    if constexpr (Index == numbers) {
      if (pos != text.size()) return std::unexpected(malformed(text, pos, "end of data"));
      return {};
    } else {
      const std::size_t start = pos;
      if (const NumberFault fault = scan_number(text, pos, values[Index]);
          fault != NumberFault::none) {
        return std::unexpected(number_error(text, start, fault));
      }
      return match_from<Index + 1>(text, pos, values);
    }
  }
};

inline constexpr LineFormat<"Fr:#,Av:#,Fc:#\n"> ramglance_line;
inline constexpr LineFormat<"Sf:#,As:#\n"> meminfo_sw_line;
inline constexpr LineFormat<"#\n"> meminfo_size_line;
inline constexpr LineFormat<"MemTotal:       # KB\n"> meminfo_spec_line;

inline constexpr std::size_t longest_report =
    std::max({ramglance_line.longest, meminfo_sw_line.longest, meminfo_size_line.longest,
              meminfo_spec_line.longest});
static_assert(longest_report == 72,
              "the longest line, /proc/ramglance with three 20-digit numbers");

}  // namespace ramglance::detail
