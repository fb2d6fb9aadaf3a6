#include "line_format.hpp"

#include <charconv>
#include <limits>

namespace ramglance::detail {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string at_byte(std::string_view what, std::size_t byte) {
  return std::string(what) + " at byte " + std::to_string(byte);
}

}  // namespace

std::string describe_byte(char c) {
  switch (c) {
    case ' ':
      return "a blank";
    case '\n':
      return "a newline";
    case '\0':
      return "a NUL byte";
    default:
      break;
  }
  if (c > ' ' && c < 0x7f) return std::string{'\'', c, '\''};
  constexpr char hex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 0xf];
}

Error malformed(std::string_view text, std::size_t byte, std::string_view expected) {
  const std::string found = byte < text.size() ? describe_byte(text[byte]) : "end of data";
  return {Errc::malformed, byte,
          at_byte("malformed", byte) + ": expected " + std::string(expected) + ", found " + found};
}

namespace {

enum class Fault : std::uint8_t { none, no_digit, leading_zero, too_big };

// The digits at text[pos] as VALUE, pos left after them, or what is wrong with them (pos left
// where they start). It builds no Error, which keeps a good line cheap: only a fault costs one.
Fault scan_number(std::string_view text, std::size_t& pos, Kib& value) {
  // In locals, which the compiler keeps in registers: through the references it would store
  // both at every digit.
  const std::size_t start = pos;
  std::size_t end = start;
  Kib number = 0;
  for (; end < text.size() && is_digit(text[end]); ++end) {
    if (end == start + 1 && number == 0) {
      pos = start;
      return Fault::leading_zero;
    }
    // Not number > (max - digit) / 10: a division for every digit costs more than all the rest.
    const Kib digit = text[end] - '0';
    if (__builtin_mul_overflow(number, 10, &number) ||
        __builtin_add_overflow(number, digit, &number)) {
      pos = start;
      return Fault::too_big;
    }
  }
  pos = end;
  value = number;
  return end == start ? Fault::no_digit : Fault::none;
}

Error number_error(std::string_view text, std::size_t start, Fault fault) {
  switch (fault) {
    case Fault::leading_zero:
      return {Errc::malformed, start, at_byte("malformed", start) + ": number has a leading zero"};
    case Fault::too_big:
      return {Errc::out_of_range, start,
              at_byte("number out of range", start) + ": more than " +
                  std::to_string(std::numeric_limits<Kib>::max())};
    case Fault::none:
    case Fault::no_digit:
      break;
  }
  return malformed(text, start, "a digit");
}

}  // namespace

Result<Kib> parse_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  Kib value;
  const Fault fault = scan_number(text, pos, value);
  if (fault != Fault::none) return std::unexpected(number_error(text, start, fault));
  return value;
}

std::expected<void, Error> expect_literal(std::string_view text, std::size_t& pos,
                                          std::string_view literal) {
  for (const char expected : literal) {
    if (pos >= text.size() || text[pos] != expected) {
      return std::unexpected(malformed(text, pos, describe_byte(expected)));
    }
    ++pos;
  }
  return {};
}

std::expected<void, Error> LineFormat::match(std::string_view text, std::span<Kib> values) const {
  std::size_t pos = 0;
  auto value = values.begin();
  for (const char expected : pattern_) {
    if (expected == '#') {
      const std::size_t start = pos;
      if (const Fault fault = scan_number(text, pos, *value++); fault != Fault::none) {
        return std::unexpected(number_error(text, start, fault));
      }
    } else if (pos < text.size() && text[pos] == expected) {
      ++pos;
    } else {
      return std::unexpected(malformed(text, pos, describe_byte(expected)));
    }
  }
  if (pos != text.size()) return std::unexpected(malformed(text, pos, "end of data"));
  return {};
}

void LineFormat::render(std::span<const Kib> values, std::string& out) const {
  auto value = values.begin();
  for (const char c : pattern_) {
    if (c != '#') {
      out += c;
      continue;
    }
    char digits[std::numeric_limits<Kib>::digits10 + 1];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), *value++).ptr;
    out.append(digits, end);
  }
}

}  // namespace ramglance::detail
