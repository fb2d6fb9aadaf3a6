/*
 * Words the errors of the line parsers, each with a code, the offset of the offending byte and a
 * message. The matching code calls in here only after a literal or a number has failed, so a good
 * line builds no strings. Literal and number failures are first turned into an offset, then passed
 * on to the function that writes the text for malformed or out-of-range input. No state is kept
 * between calls.
 */
#include "line_format.hpp"

#include <algorithm>
#include <limits>

namespace ramglance::detail {

namespace {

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
  // Unsigned, so that the shift yields an index from 0 to 15 even where char is signed: 0xe9 gives
  // 'e' and '9'.
  const auto byte = static_cast<unsigned char>(c);
  return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 0xf];
}

Error malformed(std::string_view text, std::size_t byte, std::string_view expected) {
  // An offset equal to the text's size is valid and means that the text stopped too early.
  const std::string found = byte < text.size() ? describe_byte(text[byte]) : "end of data";
  return {Errc::malformed, byte,
          at_byte("malformed", byte) + ": expected " + std::string(expected) + ", found " + found};
}

Error out_of_range(std::string_view what, std::size_t byte,
                   std::initializer_list<std::string_view> why) {
  constexpr std::string_view at = " out of range at byte ";
  const std::string offset = std::to_string(byte);
  // The 2 is for the ": " after the offset.
  std::size_t size = what.size() + at.size() + offset.size() + 2;
  for (const std::string_view part : why) size += part.size();
  std::string message;
  message.reserve(size);
  message.append(what).append(at).append(offset).append(": ");
  for (const std::string_view part : why) message += part;
  return {Errc::out_of_range, byte, std::move(message)};
}

Error literal_error(std::string_view text, std::size_t pos, std::string_view literal) {
  // LITERAL must really be missing at POS, or there is no expected byte to read. For "Fr:1,Ax:"
  // and ",Av:" at 4, the texts part at byte 6: 'v' expected, 'x' found.
  const auto [found, expected] = std::ranges::mismatch(text.substr(pos), literal);
  const auto byte = static_cast<std::size_t>(found - text.begin());
  return malformed(text, byte, describe_byte(*expected));
}

Error number_error(std::string_view text, std::size_t start, NumberFault fault) {
  switch (fault) {
    case NumberFault::leading_zero:
      // "0" is a whole number: the text departs from the format at the digit after it.
      return {Errc::malformed, start + 1,
              at_byte("malformed", start + 1) + ": number has a leading zero"};
    case NumberFault::too_big:
      // Reported at the number's first digit, since the number as a whole is too large.
      return out_of_range("number", start,
                          {"more than ", std::to_string(std::numeric_limits<Kib>::max())});
    case NumberFault::none:
    case NumberFault::no_digit:
      break;
  }
  return malformed(text, start, "a digit");
}

}  // namespace ramglance::detail
