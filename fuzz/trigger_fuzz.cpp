// The pressure trigger's parser, and the time parser of --poll, against the documented spelling,
// on the input as text and on triggers built from its bytes. A time has several spellings (1000ms
// is 1s), so trigger_text writes the shortest, and it parses back to the same trigger.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "oracle.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

bool same(const PressureTrigger& parsed, const std::vector<std::uint64_t>& v) {
  return (parsed.stall == Stall::full) == (v[0] == 1) &&
         static_cast<std::uint64_t>(parsed.threshold.count()) == v[1] &&
         static_cast<std::uint64_t>(parsed.window.count()) == v[2];
}

bool same_time(const std::chrono::microseconds& parsed, const std::vector<std::uint64_t>& v) {
  return static_cast<std::uint64_t>(parsed.count()) == v[0];
}

// US in one of the units that divide it, as the input chooses.
std::string time_text(FuzzedDataProvider& input, std::uint64_t us) {
  if (us % 1000000 == 0 && input.ConsumeBool()) return std::to_string(us / 1000000) + "s";
  if (us % 1000 == 0 && input.ConsumeBool()) return std::to_string(us / 1000) + "ms";
  return std::to_string(us) + "us";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed =
      fuzz::allocating_at_most(512, 0, size, [&] { return parse_pressure_trigger(text); });
  fuzz::check_verdict(parsed, oracle::trigger(text), same);
  fuzz::check_verdict(parse_pressure_time(text), oracle::time(text), same_time);
  if (parsed) {
    const std::string written = trigger_text(*parsed);
    fuzz::check(written.size() <= text.size(), "trigger_text is longer than the text it came from");
    const auto again = parse_pressure_trigger(written);
    fuzz::check(again && *again == *parsed, "trigger_text parses back to another trigger");
  }

  // A trigger of times from the input's bytes, the ends of the kernel's range likely, each in a
  // unit of its own choosing; a whole second's worth of microseconds now and then.
  FuzzedDataProvider input(data, size);
  const bool full = input.ConsumeBool();
  const auto time = [&](std::uint64_t most) {
    std::uint64_t us = std::max<std::uint64_t>(1, fuzz::edgy_number(input, most));
    // Whole seconds or milliseconds at times, so that every unit has its turn.
    if (input.ConsumeBool() && us >= 1000000) us -= us % 1000000;
    if (input.ConsumeBool() && us >= 1000) us -= us % 1000;
    return us;
  };
  const std::uint64_t window = time(UINT32_MAX);
  const std::uint64_t threshold = time(window);
  const std::string built = std::string(full ? "full" : "some") + ":" +
                            time_text(input, threshold) + "/" + time_text(input, window);
  fuzz::check_verdict(parse_pressure_trigger(built),
                      oracle::Outcome{.values = {full ? 1u : 0u, threshold, window}}, same);
  return 0;
}
