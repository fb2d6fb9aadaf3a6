// The pressure trigger's parser against trigger_text. A time has several spellings (1000ms is
// 1s), so the formatter's is the shortest, and it parses back to the same trigger.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ramglance/ramglance.hpp"

using namespace ramglance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed =
      fuzz::allocating_at_most(512, 0, size, [&] { return parse_pressure_trigger(text); });
  if (!parsed) {
    fuzz::check_refusal(parsed.error(), text, parse_pressure_trigger, fuzz::text_errors);
    return 0;
  }
  using std::chrono::microseconds;
  const auto longest = microseconds(UINT32_MAX);
  fuzz::check(microseconds(0) < parsed->threshold && parsed->threshold <= parsed->window &&
                  parsed->window <= longest,
              "accepted times out of order or out of the kernel's 32 bits");
  const std::string written = trigger_text(*parsed);
  fuzz::check(written.size() <= text.size(), "trigger_text is longer than the text it came from");
  const auto again = parse_pressure_trigger(written);
  fuzz::check(again && *again == *parsed, "trigger_text parses back to another trigger");
  return 0;
}
