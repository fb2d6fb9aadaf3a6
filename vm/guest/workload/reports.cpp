/*
 * Turns a report line into numbers by matching it against a layout, and checks those numbers
 * against /proc/meminfo. Lines come from read_file or a caller's function and go through
 * parse_report, which throws on a mismatch. Live fields are then looked up in one shared table of
 * sources and compared with meminfo sums taken before and after the line was read. Reports and
 * fields are told apart by address, so callers must pass the header's own objects, not copies.
 */
#include "workload/reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/system.hpp"

namespace guest {

const std::vector<MeminfoSource>& meminfo_sources() {
  constexpr std::uint64_t moving = 1024;
  // Each entry refers to a header constant instead of copying it, which is what lets the lookups
  // below compare addresses. Where several keys are given, their sum is the field's value.
  static const std::vector<MeminfoSource> sources{
      {free_field, {"MemFree"}, moving},
      {available_field, {"MemAvailable"}, moving},
      {file_field, {"Active(file)", "Inactive(file)"}, moving},
      {swap_free_field, {"SwapFree"}, 0},
      {anon_field, {"Active(anon)", "Inactive(anon)"}, moving},
      {size_field, {"MemTotal"}, 0},
  };
  return sources;
}

// A field without an entry, such as spec_field, ends in the failure below.
const MeminfoSource& source_of(const Field& field) {
  for (const MeminfoSource& source : meminfo_sources())
    if (&source.field == &field) return source;
  fail(cat("no meminfo source for ", field.label));
}

std::string misfit_with_meminfo(const MeminfoSource& source, std::uint64_t value,
                                const Meminfo& before, const Meminfo& after) {
  const std::uint64_t was = before.sum(source.meminfo_keys);
  const std::uint64_t now = after.sum(source.meminfo_keys);
  // The slack is added to the value, not taken from the minimum, because an unsigned minimum below
  // the slack would wrap. With readings of 500000 and 498000 kB and a slack of 1024, values from
  // 496976 to 501024 pass.
  if (value + source.slack_kib >= std::min(was, now) &&
      value <= std::max(was, now) + source.slack_kib)
    return "";
  std::string keys;
  for (std::string_view key : source.meminfo_keys) keys += cat(keys.empty() ? "" : "+", key);
  return cat(source.field.label, " read ", value, " kB, but ", keys, " read ", was,
             " kB before it and ", now, " kB after it (slack ", source.slack_kib, " kB)");
}

std::string misfits_with_meminfo(const Report& report, std::string_view line, const Meminfo& before,
                                 const Meminfo& after) {
  // Parsing comes first, so a bad layout throws before any comparison. A report without live
  // fields, such as spec_report, gets only this check and yields "".
  const std::vector<std::uint64_t> numbers = parse_report(report, line);
  std::string misfits;
  for (const MeminfoSource& source : meminfo_sources()) {
    if (&source.field.report != &report) continue;
    const std::string misfit =
        misfit_with_meminfo(source, numbers.at(source.field.index), before, after);
    if (!misfit.empty()) misfits += cat(misfits.empty() ? "" : "\n", misfit);
  }
  return misfits;
}

std::vector<std::uint64_t> expect_line_follows_meminfo(
    const Report& report, const std::function<std::string()>& read_line) {
  // The two meminfo readings must enclose the line's: a count that moves steadily meanwhile then
  // lies between them.
  const Meminfo before = Meminfo::read();
  const std::string line = read_line();
  const Meminfo after = Meminfo::read();
  if (std::string misfits = misfits_with_meminfo(report, line, before, after); !misfits.empty())
    fail(cat(report.path, ": ", misfits));
  return parse_report(report, line);
}

std::vector<std::uint64_t> expect_line_follows_meminfo(const Report& report) {
  return expect_line_follows_meminfo(report, [&] { return read_file(report.path); });
}

void expect_rise(std::string_view what, std::uint64_t before, std::uint64_t after,
                 std::uint64_t expected_kib, std::string_view cause) {
  // Signed arithmetic makes a fall a negative rise instead of a huge unsigned one.
  const std::int64_t rise = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  const std::int64_t expected = static_cast<std::int64_t>(expected_kib);
  // For an expected 131072 kB the tolerance is 16384, so rises from 114688 to 147456 pass. Below 8
  // kB the division gives 0 and the rise must be exact.
  const std::int64_t tolerance = expected / 8;
  if (rise < expected - tolerance || rise > expected + tolerance)
    fail(cat(what, " went from ", before, " kB to ", after, " kB (", rise, " kB) after ", cause,
             ", expected a rise of about ", expected, " kB"));
  note(cat(what, " rose by ", rise, " kB after ", cause));
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up stay positive, so they take the escape branch and print
  // as two hex digits; a tab becomes \x09.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Walks layout and line together: a '#' takes a run of digits, any other character must match
// itself. For ramglance_report, "Fr:12,Av:30,Fc:4\n" gives {12, 30, 4}.
std::vector<std::uint64_t> parse_report(const Report& report, std::string_view line) {
  auto mismatch = [&] {
    return std::runtime_error(cat(report.path, ": expected a line like ", quoted(report.layout),
                                  " (# a decimal number), got ", quoted(line)));
  };
  std::vector<std::uint64_t> numbers;
  std::size_t at = 0;
  for (char wanted : report.layout) {
    if (wanted != '#') {
      if (at >= line.size() || line[at] != wanted) throw mismatch();
      ++at;
      continue;
    }
    std::size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    std::string_view digits = line.substr(start, at - start);
    // "0" passes, while "007" and a missing number do not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) throw mismatch();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits is a mismatch too, not a truncated value.
    if (error != std::errc{}) throw mismatch();
    numbers.push_back(value);
  }
  // Text left over after the layout is refused, so a report of two lines fails.
  if (at != line.size()) throw mismatch();
  return numbers;
}

std::expected<std::string, std::string> read_once(const Report& report) {
  const int fd = open(std::string(report.path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cat("open ", errno_name(errno)));
  char text[128];
  const ssize_t got = read(fd, text, sizeof text);
  // Saved now because close may overwrite errno.
  const int read_error = errno;
  close(fd);
  if (got < 0) return std::unexpected(cat("read ", errno_name(read_error)));
  return std::string(text, static_cast<std::size_t>(got));
}

std::vector<std::uint64_t> read_report(const Report& report) {
  return parse_report(report, read_file(report.path));
}

std::uint64_t read_field(const Field& field) { return read_report(field.report).at(field.index); }

}  // namespace guest
