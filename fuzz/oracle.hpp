// Recognisers of the formats the client reads, written from their documentation alone (README,
// docs/client.md, the module's format strings), apart from the client's parsers: what a parser
// must accept, the values it must give, and where it must refuse.
//
// A refusal's byte is the first at which no valid text can go on (the text's end when it stops
// short), or for a value out of range, the first byte of the number whose value it is, as soon
// as the number's digits end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace oracle {

enum class Verdict { accepted, malformed, out_of_range };

struct Outcome {
  Verdict verdict = Verdict::accepted;
  std::size_t byte = 0;  // of a refusal
  // Another byte a refusal may name: of two sums out of range, either one's.
  std::size_t or_byte = SIZE_MAX;
  std::vector<std::uint64_t> values;  // accepted: each number in the order of the format
};

// Reads a text from its start, item by item, until the first fault.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return outcome_.verdict == Verdict::accepted; }
  std::size_t pos() const { return pos_; }

  bool fail(Verdict verdict, std::size_t byte) {
    if (ok()) outcome_ = {.verdict = verdict, .byte = byte};
    return false;
  }

  // Exactly these bytes.
  bool literal(std::string_view bytes) {
    for (const char c : bytes) {
      if (!ok()) return false;
      if (pos_ == text_.size() || text_[pos_] != c) return fail(Verdict::malformed, pos_);
      ++pos_;
    }
    return ok();
  }

  // One of ALTERNATIVES, none of which begins another: the text departs after the longest run
  // of bytes that begins one of them.
  std::size_t choice(std::initializer_list<std::string_view> alternatives) {
    if (!ok()) return alternatives.size();
    std::size_t longest = 0, index = 0;
    for (const std::string_view alternative : alternatives) {
      std::size_t same = 0;
      while (same < alternative.size() && pos_ + same < text_.size() &&
             text_[pos_ + same] == alternative[same])
        ++same;
      if (same == alternative.size()) {
        pos_ += same;
        return index;
      }
      longest = std::max(longest, same);
      ++index;
    }
    fail(Verdict::malformed, pos_ + longest);
    return index;
  }

  // "0", or a digit 1 to 9 and more digits: a number from 0 to 2^64 - 1.
  std::uint64_t number() {
    if (!ok()) return 0;
    const std::size_t start = pos_;
    if (pos_ == text_.size() || !is_digit(text_[pos_])) return fail(Verdict::malformed, pos_), 0;
    if (text_[pos_] == '0') return ++pos_, 0;
    unsigned __int128 value = 0;
    bool too_big = false;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      value = 10 * value + static_cast<unsigned>(text_[pos_] - '0');
      too_big = too_big || value > UINT64_MAX;
      if (too_big) value = 0;
    }
    if (too_big) return fail(Verdict::out_of_range, start), 0;
    return static_cast<std::uint64_t>(value);
  }

  // One digit.
  unsigned digit() {
    if (!ok()) return 0;
    if (pos_ == text_.size() || !is_digit(text_[pos_])) return fail(Verdict::malformed, pos_), 0;
    return static_cast<unsigned>(text_[pos_++] - '0');
  }

  void skip_to(std::size_t pos) { pos_ = pos; }

  void keep(std::uint64_t value) { outcome_.values.push_back(value); }

  // The whole text must have been read.
  Outcome end() {
    if (ok() && pos_ != text_.size()) fail(Verdict::malformed, pos_);
    if (!ok()) outcome_.values.clear();
    return outcome_;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  Outcome outcome_;
};

// The module's four lines, as README shows them and reports/ prints them ("Fr:%lu,Av:%lu,
// Fc:%lu\n" and so on): literal bytes with a number for each '#'.
inline constexpr std::string_view entry_formats[] = {"Fr:#,Av:#,Fc:#\n", "Sf:#,As:#\n", "#\n",
                                                     "MemTotal:       # KB\n"};

inline Outcome entry(std::string_view format, std::string_view text) {
  Scanner scan(text);
  for (const char c : format) {
    if (c == '#')
      scan.keep(scan.number());
    else
      scan.literal(std::string_view(&c, 1));
  }
  return scan.end();
}

// /proc/meminfo: lines "Key:", one blank or more, a number, " kB", a newline. The eight keys the
// client reads each once; any other line is skipped. The values in this order, then the two
// sums, file and anon, which must fit 64 bits too (out of range at the later number of the
// two).
inline constexpr std::string_view meminfo_keys[] = {
    "MemTotal",     "MemFree",        "MemAvailable", "SwapFree",
    "Active(file)", "Inactive(file)", "Active(anon)", "Inactive(anon)"};

inline Outcome meminfo(std::string_view text) {
  std::uint64_t values[8] = {};
  std::size_t starts[8] = {};
  bool seen[8] = {};
  Scanner scan(text);
  while (scan.ok() && scan.pos() < text.size()) {
    const std::size_t line = scan.pos();
    std::size_t end = line;
    while (end < text.size() && text[end] != '\n') ++end;
    std::size_t colon = line;
    while (colon < end && text[colon] != ':') ++colon;
    std::size_t key = 0;
    while (key < 8 && (colon == end || text.substr(line, colon - line) != meminfo_keys[key])) ++key;
    if (key == 8) {  // not a line the client reads
      scan.skip_to(std::min(end + 1, text.size()));
      continue;
    }
    if (seen[key]) return scan.fail(Verdict::malformed, colon), scan.end();
    seen[key] = true;
    scan.skip_to(colon + 1);
    scan.literal(" ");
    while (scan.pos() < text.size() && text[scan.pos()] == ' ') scan.literal(" ");
    starts[key] = scan.pos();
    values[key] = scan.number();
    scan.literal(" kB\n");
  }
  if (!scan.ok()) return scan.end();
  for (const bool found : seen) {
    if (!found) return scan.fail(Verdict::malformed, text.size()), scan.end();
  }
  for (std::size_t key = 0; key < 8; ++key) scan.keep(values[key]);
  Outcome outcome = scan.end();
  for (const std::size_t first : {4, 6}) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(values[first]) + values[first + 1];
    if (sum > UINT64_MAX) {
      const std::size_t byte = std::max(starts[first], starts[first + 1]);
      if (outcome.verdict == Verdict::accepted)
        outcome = {.verdict = Verdict::out_of_range, .byte = byte};
      else
        outcome.or_byte = byte;
    }
    if (outcome.verdict == Verdict::accepted) outcome.values.push_back(sum);
  }
  return outcome;
}

// A pressure file: "some" and "full" lines, each "avg10=", "avg60=", "avg300=" as a whole
// number, '.', two digits (hundredths: out of range past 2^64 - 1 of them), then "total=" and a
// number of microseconds, as the kernel prints them ("%s avg10=%lu.%02lu ... total=%llu\n").
// The values: some's four, then full's.
inline Outcome pressure(std::string_view text) {
  Scanner scan(text);
  for (const std::string_view name : {"some", "full"}) {
    scan.literal(name);
    for (const std::string_view average : {" avg10=", " avg60=", " avg300="}) {
      scan.literal(average);
      const std::size_t start = scan.pos();
      const unsigned __int128 whole = scan.number();
      scan.literal(".");
      const unsigned tenths = scan.digit();
      const unsigned __int128 hundredths = 100 * whole + 10 * tenths + scan.digit();
      if (scan.ok() && hundredths > UINT64_MAX) scan.fail(Verdict::out_of_range, start);
      scan.keep(static_cast<std::uint64_t>(hundredths));
    }
    scan.literal(" total=");
    scan.keep(scan.number());
    scan.literal("\n");
  }
  return scan.end();
}

// A time of a trigger or of --poll: a whole number above 0 without a leading zero, then us, ms
// or s; at most 2^32 - 1 us, the kernel's 32 bits (out of range at its number). In us.
inline std::uint64_t time_us(Scanner& scan) {
  const std::size_t start = scan.pos();
  const std::uint64_t number = scan.number();
  if (scan.ok() && number == 0) scan.fail(Verdict::malformed, start);
  constexpr std::uint64_t unit_us[] = {1, 1000, 1000000};
  const unsigned __int128 us =
      number * static_cast<unsigned __int128>(
                   unit_us[std::min<std::size_t>(scan.choice({"us", "ms", "s"}), 2)]);
  if (scan.ok() && us > UINT32_MAX) scan.fail(Verdict::out_of_range, start);
  return static_cast<std::uint64_t>(us);
}

// "some" or "full", ':', a threshold, '/', a window (README: some:150ms/2s). The threshold no
// longer than the window, or out of range at the threshold, once the text is whole. The
// values: 0 for some or 1 for full, the threshold, the window, in us.
inline Outcome trigger(std::string_view text) {
  Scanner scan(text);
  scan.keep(scan.choice({"some", "full"}));
  scan.literal(":");
  const std::size_t threshold_at = scan.pos();
  const std::uint64_t threshold = time_us(scan);
  scan.keep(threshold);
  scan.literal("/");
  const std::uint64_t window = time_us(scan);
  scan.keep(window);
  if (scan.ok() && scan.pos() == text.size() && threshold > window)
    scan.fail(Verdict::out_of_range, threshold_at);
  return scan.end();
}

inline Outcome time(std::string_view text) {
  Scanner scan(text);
  scan.keep(time_us(scan));
  return scan.end();
}

}  // namespace oracle
