// One of the module's four entries, chosen by FUZZ_ENTRY (its place in report_lines): the strict
// parser against the formatter, both ways.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

// The entry's parser, its values placed in a snapshot whose other values are 0.
Result<Snapshot> parse_entry(std::string_view text) {
  Snapshot snapshot{};
  if constexpr (FUZZ_ENTRY == 0) {
    const auto report = parse_ramglance(text);
    if (!report) return std::unexpected(report.error());
    snapshot.free = report->free;
    snapshot.available = report->available;
    snapshot.file_lru = report->file_lru;
  } else if constexpr (FUZZ_ENTRY == 1) {
    const auto report = parse_meminfo_sw(text);
    if (!report) return std::unexpected(report.error());
    snapshot.swap_free = report->swap_free;
    snapshot.anon_lru = report->anon_lru;
  } else {
    const auto total = FUZZ_ENTRY == 2 ? parse_meminfo_size(text) : parse_meminfo_spec(text);
    if (!total) return std::unexpected(total.error());
    (FUZZ_ENTRY == 2 ? snapshot.usable_total : snapshot.marketed_total) = *total;
  }
  return snapshot;
}

// The entry's line among the formatter's four.
std::string entry_line(const Snapshot& snapshot) {
  const std::string lines = report_lines(snapshot);
  std::size_t begin = 0;
  for (int line = 0; line < FUZZ_ENTRY; ++line) begin = lines.find('\n', begin) + 1;
  return lines.substr(begin, lines.find('\n', begin) + 1 - begin);
}

// SNAPSHOT through the entry's line: its values, the others zeroed.
Snapshot entry_values(Snapshot snapshot) {
  const auto parsed = parse_entry(entry_line(snapshot));
  fuzz::check(parsed.has_value(), "the formatter's line is refused: " +
                                      (parsed ? std::string() : parsed.error().message));
  return *parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A parser allocates only its error message, whatever the text.
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_entry(text); });
  if (parsed) {
    // The format is strict, so accepted text is the one way of writing its values.
    fuzz::check(entry_line(*parsed) == text, "accepted text is not what the formatter writes");
  } else {
    fuzz::check_refusal(parsed.error(), text, parse_entry, fuzz::text_errors);
  }

  // The input's bytes as values: every value the formatter writes parses back to itself.
  std::array<Kib, 7> values{};
  std::memcpy(values.data(), data, std::min(size, sizeof values));
  const Snapshot snapshot{values[0], values[1], values[2], values[3],
                          values[4], values[5], values[6]};
  fuzz::check(entry_line(entry_values(snapshot)) == entry_line(snapshot),
              "a formatted line parses back to other values");
  return 0;
}
