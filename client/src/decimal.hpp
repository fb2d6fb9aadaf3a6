// Decimal numbers read alike with every C++ library and in every locale.
#pragma once

#include <optional>
#include <string_view>

namespace ramglance::detail {

// TEXT, all of it, as a double, the nearest to its value: an optional '-', then digits with an
// optional '.' and an optional exponent (e or E, an optional sign, digits), or inf, infinity, nan
// or nan(letters, digits and '_') in any case. Nothing for other text, or for a number beyond a
// double's range: one that rounds to infinity, or to 0 from a value that is not 0. This is
// std::from_chars of a double in its general format, which libc++ 16 lacks.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace ramglance::detail
