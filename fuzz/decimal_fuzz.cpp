// The number parser of --watch and of the bench's figures against std::from_chars of libstdc++,
// whose place it takes where the C++ library lacks it: the same text accepted, to the same bits.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "decimal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double expected = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
  const bool accepted = error == std::errc{} && end == text.data() + text.size();
  const auto parsed = ramglance::detail::parse_decimal(text);
  const std::string quoted = " '" + std::string(text) + "'";
  fuzz::check(parsed.has_value() == accepted,
              (accepted ? "from_chars reads, parse_decimal refuses" : "from_chars refuses, "
                                                                      "parse_decimal reads") +
                  quoted);
  if (!parsed || !accepted) return 0;
  const bool same = std::isnan(expected)
                        ? std::isnan(*parsed)
                        : std::memcmp(&expected, &*parsed, sizeof expected) == 0;
  fuzz::check(same, "another value than from_chars's" + quoted);
  return 0;
}
