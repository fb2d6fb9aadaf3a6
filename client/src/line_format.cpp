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

Result<Kib> parse_number(std::string_view text, std::size_t& pos) {
  constexpr Kib max = std::numeric_limits<Kib>::max();
  const std::size_t start = pos;
  Kib value = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    if (pos == start + 1 && value == 0) {
      return std::unexpected(Error{Errc::malformed, start,
                                   at_byte("malformed", start) + ": number has a leading zero"});
    }
    const Kib digit = text[pos] - '0';
    if (value > (max - digit) / 10) {
      return std::unexpected(
          Error{Errc::out_of_range, start,
                at_byte("number out of range", start) + ": more than " + std::to_string(max)});
    }
    value = value * 10 + digit;
  }
  if (pos == start) return std::unexpected(malformed(text, pos, "a digit"));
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
  for (std::string_view pattern = pattern_; !pattern.empty();) {
    const std::size_t literal = std::min(pattern.find('#'), pattern.size());
    if (auto matched = expect_literal(text, pos, pattern.substr(0, literal)); !matched) {
      return matched;
    }
    pattern.remove_prefix(literal);
    if (pattern.empty()) break;
    const auto number = parse_number(text, pos);
    if (!number) return std::unexpected(number.error());
    *value++ = *number;
    pattern.remove_prefix(1);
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
