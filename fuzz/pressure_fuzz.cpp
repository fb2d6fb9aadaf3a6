// The pressure file's parser against the kernel's layout of its two lines, on the input as text
// and on the lines of figures taken from its bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "oracle.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

bool same(const Pressure& parsed, const std::vector<std::uint64_t>& v) {
  return parsed.some.avg10 == v[0] && parsed.some.avg60 == v[1] && parsed.some.avg300 == v[2] &&
         parsed.some.total_us == v[3] && parsed.full.avg10 == v[4] && parsed.full.avg60 == v[5] &&
         parsed.full.avg300 == v[6] && parsed.full.total_us == v[7];
}

std::string hundredths_text(std::uint64_t hundredths) {
  const std::uint64_t fraction = hundredths % 100;
  return std::to_string(hundredths / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_pressure(text); });
  fuzz::check_verdict(parsed, oracle::pressure(text), same);

  // The kernel's "%s avg10=%lu.%02lu avg60=%lu.%02lu avg300=%lu.%02lu total=%llu\n".
  FuzzedDataProvider input(data, size);
  std::vector<std::uint64_t> values;
  std::string lines;
  for (const std::string_view name : {"some", "full"}) {
    lines += name;
    for (const std::string_view average : {" avg10=", " avg60=", " avg300="}) {
      values.push_back(fuzz::edgy_number(input));
      lines += std::string(average) + hundredths_text(values.back());
    }
    values.push_back(fuzz::edgy_number(input));
    lines += " total=" + std::to_string(values.back()) + "\n";
  }
  fuzz::check_verdict(parse_pressure(lines), oracle::Outcome{.values = values}, same);
  return 0;
}
