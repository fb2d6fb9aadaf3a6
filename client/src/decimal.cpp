#include "decimal.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace ramglance::detail {

namespace {

// The "C" locale for this thread while it lives, so that strtod takes '.' for the decimal point
// whatever locale the program set.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(c_locale() != locale_t{} ? ::uselocale(c_locale()) : locale_t{}) {}
  ~CLocaleScope() {
    if (previous_ != locale_t{}) ::uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
  }

  locale_t previous_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // strtod takes more than this syntax: leading white space, '+' and hexadecimal numbers.
  const std::string_view magnitude = text.starts_with('-') ? text.substr(1) : text;
  if (magnitude.empty()) return std::nullopt;
  const char first = magnitude.front();
  const bool word = first == 'i' || first == 'I' || first == 'n' || first == 'N';
  if (!word && first != '.' && !is_digit(first)) return std::nullopt;
  if (magnitude.starts_with("0x") || magnitude.starts_with("0X")) return std::nullopt;

  const std::string terminated(text);  // strtod reads to a NUL
  char* end = nullptr;
  double value = 0;
  {
    const CLocaleScope c_locale;
    value = std::strtod(terminated.c_str(), &end);
  }
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  if (word) return value;
  // Beyond the range: strtod's ERANGE also flags a subnormal result, which is in it.
  const std::string_view significand = magnitude.substr(0, magnitude.find_first_of("eE"));
  if (std::isinf(value) ||
      (value == 0 && significand.find_first_not_of("0.") != std::string_view::npos)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace ramglance::detail
