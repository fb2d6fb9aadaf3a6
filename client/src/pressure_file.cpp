// The pressure file's two lines, read once or kept open.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "io.hpp"
#include "line_format.hpp"
#include "ramglance/pressure.hpp"

namespace ramglance {

namespace {

// "12.34" at text[pos] as 1234: a whole number, a point, exactly two digits.
Result<std::uint64_t> parse_hundredths(std::string_view text, std::size_t& pos) {
  // Kept because pos moves on while parsing, and an out-of-range error should point at the
  // number's first digit.
  const std::size_t start = pos;
  const auto whole = detail::parse_number(text, pos);
  if (!whole) return std::unexpected(whole.error());
  if (auto point = detail::expect_literal(text, pos, "."); !point) {
    return std::unexpected(std::move(point).error());
  }
  // Both places are checked before either is read below, so text that ends after "12.3" is refused
  // at its end instead of being read past it.
  for (const std::size_t digit : {pos, pos + 1}) {
    if (digit >= text.size() || detail::digit_value(text[digit]) > 9) {
      return std::unexpected(detail::malformed(text, digit, "a digit"));
    }
  }
  // The first digit counts tens, so "5.07" gives 10 * 0 + 7 = 7 and the result is 507, not 570.
  const unsigned fraction =
      10 * detail::digit_value(text[pos]) + detail::digit_value(text[pos + 1]);
  pos += 2;
  std::uint64_t hundredths;
  // The addition runs only once the product has fitted. The largest value that passes is
  // 184467440737095516.15, which is exactly 2^64 - 1 hundredths; a last digit of 6 overflows in
  // the addition.
  if (__builtin_mul_overflow(*whole, 100u, &hundredths) ||
      __builtin_add_overflow(hundredths, fraction, &hundredths)) {
    return std::unexpected(
        detail::out_of_range("number", start, {"more than 2^64 - 1 hundredths"}));
  }
  return hundredths;
}

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n" at text[pos], for the stall NAME.
Result<StallFigures> parse_stall_line(std::string_view text, std::size_t& pos,
                                      std::string_view name) {
  StallFigures figures{};
  if (auto found = detail::expect_literal(text, pos, name); !found) {
    return std::unexpected(std::move(found).error());
  }
  // Each key carries its leading space and its "=", so the separators are matched exactly, and the
  // array's order is the order the line must have.
  const std::array<std::pair<std::string_view, std::uint64_t StallFigures::*>, 3> averages{
      {{" avg10=", &StallFigures::avg10},
       {" avg60=", &StallFigures::avg60},
       {" avg300=", &StallFigures::avg300}}};
  for (const auto& [key, member] : averages) {
    if (auto found = detail::expect_literal(text, pos, key); !found) {
      return std::unexpected(std::move(found).error());
    }
    const auto average = parse_hundredths(text, pos);
    if (!average) return std::unexpected(average.error());
    figures.*member = *average;
  }
  if (auto found = detail::expect_literal(text, pos, " total="); !found) {
    return std::unexpected(std::move(found).error());
  }
  const auto total = detail::parse_number(text, pos);
  if (!total) return std::unexpected(total.error());
  figures.total_us = *total;
  if (auto found = detail::expect_literal(text, pos, "\n"); !found) {
    return std::unexpected(std::move(found).error());
  }
  // The newline has been consumed, so pos stands at the start of the next line, ready for another
  // call.
  return figures;
}

}  // namespace

// Both calls share pos, so "some" must come first and "full" directly after it. A text with one
// line, or with anything after the second, is an error and never a partial result.
Result<Pressure> parse_pressure(std::string_view text) {
  std::size_t pos = 0;
  const auto some = parse_stall_line(text, pos, "some");
  if (!some) return std::unexpected(some.error());
  const auto full = parse_stall_line(text, pos, "full");
  if (!full) return std::unexpected(full.error());
  if (pos != text.size()) return std::unexpected(detail::malformed(text, pos, "end of data"));
  return Pressure{.some = *some, .full = *full};
}

// Goes through the same parser as PressureFile::read, so both accept the same text.
Result<Pressure> read_memory_pressure(std::string_view proc_dir) {
  return detail::read_parsed(detail::join(proc_dir, "pressure/memory"), parse_pressure);
}

// Nothing is read or parsed here: wrong contents show up only at the first read. The path is kept
// for the messages of later errors.
Result<PressureFile> PressureFile::open(std::string_view proc_dir) {
  std::string path = detail::join(proc_dir, "pressure/memory");
  auto fd = detail::open_regular(AT_FDCWD, path.c_str(), path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return PressureFile(std::move(path), std::move(*fd));
}

PressureFile::PressureFile(PressureFile&& other) noexcept = default;
PressureFile& PressureFile::operator=(PressureFile&& other) noexcept = default;
PressureFile::~PressureFile() = default;

// Reading at offset 0 with pread leaves the descriptor's position alone, so every call starts
// again at the first line without a seek.
Result<Pressure> PressureFile::read() const {
  // Two lines of at most 72 bytes each, every number at its largest: a longer file is refused
  // within what fits.
  std::array<char, 256> text;
  const ssize_t got =
      detail::retry_interrupted([&] { return ::pread(fd_.get(), text.data(), text.size(), 0); });
  if (got < 0) return std::unexpected(detail::system_error(path_, "cannot read", errno));
  // An empty file gives a length of 0 and fails in the parser, at the missing "some".
  auto pressure = parse_pressure({text.data(), static_cast<std::size_t>(got)});
  // The parser sees only text, so the path is added to its error here.
  if (!pressure) return std::unexpected(detail::with_path(path_, std::move(pressure).error()));
  return pressure;
}

}  // namespace ramglance
