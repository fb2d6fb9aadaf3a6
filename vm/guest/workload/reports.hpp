// The four report files as a reader sees them: where they are, the shape of
// their lines, and which /proc/meminfo lines their numbers come from.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace guest {

struct Report {
  std::string_view name;
  std::string_view path;
  // The exact line, with each number written as '#': a decimal number
  // without leading zeros or blanks.
  std::string_view layout;
};

// In the order the module creates them.
inline constexpr std::array<Report, 4> reports{{
    {"ramglance", "/proc/ramglance", "Fr:#,Av:#,Fc:#\n"},
    {"meminfo_sw", "/proc/meminfo_sw", "Sf:#,As:#\n"},
    {"meminfo_size", "/proc/meminfo_size", "#\n"},
    {"meminfo_spec", "/proc/meminfo_spec", "MemTotal:       # KB\n"},
}};
inline constexpr const Report& ramglance_report = reports[0];
inline constexpr const Report& swap_report = reports[1];
inline constexpr const Report& size_report = reports[2];
inline constexpr const Report& spec_report = reports[3];

// One number of a report line.
struct Field {
  const Report& report;
  std::size_t index;
  std::string_view label;
};

inline constexpr Field free_field{ramglance_report, 0, "Fr"};
inline constexpr Field available_field{ramglance_report, 1, "Av"};
inline constexpr Field file_field{ramglance_report, 2, "Fc"};
inline constexpr Field swap_free_field{swap_report, 0, "Sf"};
inline constexpr Field anon_field{swap_report, 1, "As"};
inline constexpr Field size_field{size_report, 0, "size"};
inline constexpr Field spec_field{spec_report, 0, "spec"};

// A live field and the /proc/meminfo lines that add up to it.
struct MeminfoSource {
  const Field& field;
  std::vector<std::string_view> meminfo_keys;
  // How far the kernel's count may move between reading the field and the
  // meminfo around it on an idle machine; swap and the total stand still.
  std::uint64_t slack_kib;
};

const std::vector<MeminfoSource>& meminfo_sources();
// The source of a live field.
const MeminfoSource& source_of(const Field& field);

class Meminfo;

// "" when `value`, read for `source`'s field, lies within what /proc/meminfo
// showed before and after it, give or take the source's slack; otherwise a
// line saying how far off it is.
std::string misfit_with_meminfo(const MeminfoSource& source, std::uint64_t value,
                                const Meminfo& before, const Meminfo& after);
// "" when each live field of `line` lies within what /proc/meminfo showed
// before and after it, give or take its source's slack; otherwise a line
// for each field that does not.
std::string misfits_with_meminfo(const Report& report, std::string_view line, const Meminfo& before,
                                 const Meminfo& after);
// Reads a line of `report` with `read_line` between two readings of
// /proc/meminfo and fails unless its layout and each live field fit them.
// Returns its numbers.
std::vector<std::uint64_t> expect_line_follows_meminfo(
    const Report& report, const std::function<std::string()>& read_line);
// The same for a line read by a fresh open.
std::vector<std::uint64_t> expect_line_follows_meminfo(const Report& report);

// Fails unless `what` went from `before` to `after` kB by a rise of about
// `expected_kib`, give or take an eighth; notes the rise.
void expect_rise(std::string_view what, std::uint64_t before, std::uint64_t after,
                 std::uint64_t expected_kib, std::string_view cause);

// The numbers of `line`, or an exception saying how it differs from the layout.
std::vector<std::uint64_t> parse_report(const Report& report, std::string_view line);

// One open, read and close of `report`: what the read gave, or the step
// that failed and its errno ("open ENOMEM").
std::expected<std::string, std::string> read_once(const Report& report);

// Opens, reads to end of file and parses one report.
std::vector<std::uint64_t> read_report(const Report& report);
std::uint64_t read_field(const Field& field);

inline constexpr std::uint64_t kib_per_gib = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kib_per_mib = 1024;

// `text` in double quotes, with newlines and other control bytes escaped.
std::string quoted(std::string_view text);

}  // namespace guest
