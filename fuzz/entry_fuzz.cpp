// One of the module's four entries, chosen by FUZZ_ENTRY (its place in report_lines): the strict
// parser and the formatter against the entry's documented format, both ways.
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

constexpr std::string_view format = oracle::entry_formats[FUZZ_ENTRY];

// The entry's parser, its values in the order of its format.
Result<std::vector<Kib>> parse_entry(std::string_view text) {
  if constexpr (FUZZ_ENTRY == 0) {
    const auto report = parse_ramglance(text);
    if (!report) return std::unexpected(report.error());
    return std::vector{report->free, report->available, report->file_lru};
  } else if constexpr (FUZZ_ENTRY == 1) {
    const auto report = parse_meminfo_sw(text);
    if (!report) return std::unexpected(report.error());
    return std::vector{report->swap_free, report->anon_lru};
  } else {
    const auto total = FUZZ_ENTRY == 2 ? parse_meminfo_size(text) : parse_meminfo_spec(text);
    if (!total) return std::unexpected(total.error());
    return std::vector{*total};
  }
}

// The formatter's line of the entry, for VALUES in the order of its format.
std::string formatted_line(const std::vector<Kib>& values) {
  Snapshot snapshot{};
  if constexpr (FUZZ_ENTRY == 0) {
    snapshot.free = values[0], snapshot.available = values[1], snapshot.file_lru = values[2];
  } else if constexpr (FUZZ_ENTRY == 1) {
    snapshot.swap_free = values[0], snapshot.anon_lru = values[1];
  } else {
    (FUZZ_ENTRY == 2 ? snapshot.usable_total : snapshot.marketed_total) = values[0];
  }
  const std::string lines = report_lines(snapshot);
  std::size_t begin = 0;
  for (int line = 0; line < FUZZ_ENTRY; ++line) begin = lines.find('\n', begin) + 1;
  return lines.substr(begin, lines.find('\n', begin) + 1 - begin);
}

bool same(const std::vector<Kib>& parsed, const std::vector<std::uint64_t>& values) {
  return parsed == values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A parser allocates only its error message, whatever the text.
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_entry(text); });
  fuzz::check_verdict(parsed, oracle::entry(format, text), same);

  // The documented line of values from the input's bytes, the ends of their range likely: the
  // parser takes it, and the formatter writes it byte for byte.
  FuzzedDataProvider input(data, size);
  std::vector<Kib> values;
  std::string line;
  for (const char c : format) {
    if (c != '#') {
      line += c;
      continue;
    }
    values.push_back(fuzz::edgy_number(input));
    line += std::to_string(values.back());
  }
  fuzz::check_verdict(parse_entry(line), oracle::Outcome{.values = values}, same);
  fuzz::check(formatted_line(values) == line, "the formatter's line is not the documented one");
  return 0;
}
