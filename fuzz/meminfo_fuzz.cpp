// The /proc/meminfo parser against the documented lines: on the input as text, and on a file
// built from the input's bytes, its eight lines in any order among others, at times with one
// left out, one twice, or sums past 64 bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "oracle.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

bool same(const Meminfo& parsed, const std::vector<std::uint64_t>& v) {
  // MemTotal, MemFree, MemAvailable, SwapFree, the four LRU lists, then the file and anon sums.
  return parsed.usable_total == v[0] && parsed.free == v[1] && parsed.available == v[2] &&
         parsed.swap_free == v[3] && parsed.file_lru == v[8] && parsed.anon_lru == v[9];
}

// Lines the kernel writes too that the client skips, and some that only look like its own.
constexpr std::array<std::string_view, 5> other_lines{
    "Buffers:           75432 kB\n", "HugePages_Total:       0\n", "MemFreeX: 1 kB\n",
    "memfree: 1 kB\n", "no colon\n"};

// The text, and whether it is valid as built.
std::pair<std::string, bool> built_meminfo(FuzzedDataProvider& input) {
  enum Change { none, missing, twice, overflow };
  const auto change = static_cast<Change>(input.ConsumeIntegralInRange(0, 7) % 4);
  std::array<std::uint64_t, 8> values{};
  for (std::size_t key = 0; key < 8; ++key) {
    // The second of each sum's two fits beside the first, unless the sum is to overflow.
    const bool second = key == 5 || key == 7;
    values[key] = fuzz::edgy_number(
        input, second && change != overflow ? UINT64_MAX - values[key - 1] : UINT64_MAX);
  }
  std::array<std::size_t, 8> order{0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t i = 7; i > 0; --i)
    std::swap(order[i], order[input.ConsumeIntegralInRange<std::size_t>(0, i)]);
  const std::size_t changed = input.ConsumeIntegralInRange<std::size_t>(0, 7);

  std::string text;
  const auto line = [&](std::size_t key) {
    text += std::string(oracle::meminfo_keys[key]) + ":" +
            std::string(input.ConsumeIntegralInRange(1, 9), ' ') + std::to_string(values[key]) +
            " kB\n";
  };
  for (const std::size_t key : order) {
    for (int others = input.ConsumeIntegralInRange(0, 2); others > 0; --others)
      text += other_lines[input.ConsumeIntegralInRange<std::size_t>(0, other_lines.size() - 1)];
    if (change == missing && key == changed) continue;
    line(key);
    if (change == twice && key == changed) line(key);
  }
  return {text, change == none};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_meminfo(text); });
  fuzz::check_verdict(parsed, oracle::meminfo(text), same);

  FuzzedDataProvider input(data, size);
  const auto [built, valid] = built_meminfo(input);
  const oracle::Outcome expected = oracle::meminfo(built);
  fuzz::check(!valid || expected.verdict == oracle::Verdict::accepted,
              "the oracle refuses a valid file");
  fuzz::check_verdict(parse_meminfo(built), expected, same);
  return 0;
}
