// The pressure file's parser against the kernel's layout of its two lines: accepted text is
// exactly the lines its figures print as.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

std::string hundredths_text(std::uint64_t hundredths) {
  const std::uint64_t fraction = hundredths % 100;
  return std::to_string(hundredths / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

// The kernel's "%s avg10=%lu.%02lu avg60=%lu.%02lu avg300=%lu.%02lu total=%llu\n".
std::string stall_line(std::string_view name, const StallFigures& figures) {
  return std::string(name) + " avg10=" + hundredths_text(figures.avg10) +
         " avg60=" + hundredths_text(figures.avg60) + " avg300=" + hundredths_text(figures.avg300) +
         " total=" + std::to_string(figures.total_us) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_pressure(text); });
  if (!parsed) {
    fuzz::check_refusal(parsed.error(), text, parse_pressure, fuzz::text_errors);
    return 0;
  }
  fuzz::check(stall_line("some", parsed->some) + stall_line("full", parsed->full) == text,
              "accepted text is not the lines its figures print as");
  return 0;
}
