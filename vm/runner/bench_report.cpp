/*
 * Turns a guest's console text into named figures, and the figures into a report that is printed
 * as tables or written as CSV. read_figures parses the lines between the benchmark's two marks;
 * make_report looks names up through the constant tables, which fix the rows and their order;
 * print_report and write_csv only format what the report holds. A figure that a row needs and the
 * guest did not print stays an empty optional all the way: it is listed in report.missing, and
 * shows as a dash in the tables and an empty field in the CSV.
 */
#include "bench_report.hpp"

#include <cctype>
#include <cstdio>
#include <iomanip>
#include <ostream>

#include "console.hpp"
#include "decimal.hpp"
#include "protocol.hpp"

namespace vm {

namespace {

namespace bench = protocol::bench;
using namespace protocol::bench::figure;
// The entry's figures, not the client's namespace.
using protocol::bench::figure::ramglance;

// These four are both rows of their own and the denominators of other rows, so renaming one
// changes ratios throughout the tables.
constexpr std::string_view null_read = null_entry.open_read_close;
constexpr std::string_view null_pread = null_entry.pread;
constexpr std::string_view meminfo_read = meminfo.open_read_close;
constexpr std::string_view meminfo_pread = meminfo.pread;

// A cost and what it is measured against: the null entry and /proc/meminfo,
// each read the same way; whatever parses values is set against reading
// and parsing /proc/meminfo.
struct CostMeasure {
  // name, floor and meminfo are keys into Figures; file and method are only the labels printed. A
  // floor or meminfo key with no figure leaves that ratio empty and does not fail the row.
  std::string_view name, file, method, floor, meminfo;
};

// Both outputs list the rows in this order. A yardstick's own row divides it by itself, so
// null_read shows 1.00 as x null and meminfo_read shows 1.00 as x meminfo, a quick check of the
// table.
constexpr CostMeasure cost_measures[] = {
    {null_read, "/proc/ramglance_null", "open+read+close", null_read, meminfo_read},
    {null_pread, "", "pread at 0", null_pread, meminfo_pread},
    {ramglance.open_read_close, "/proc/ramglance", "open+read+close", null_read, meminfo_read},
    {ramglance.pread, "", "pread at 0", null_pread, meminfo_pread},
    {meminfo_sw.open_read_close, "/proc/meminfo_sw", "open+read+close", null_read, meminfo_read},
    {meminfo_sw.pread, "", "pread at 0", null_pread, meminfo_pread},
    {meminfo_size.open_read_close, "/proc/meminfo_size", "open+read+close", null_read,
     meminfo_read},
    {meminfo_size.pread, "", "pread at 0", null_pread, meminfo_pread},
    {meminfo_spec.open_read_close, "/proc/meminfo_spec", "open+read+close", null_read,
     meminfo_read},
    {meminfo_spec.pread, "", "pread at 0", null_pread, meminfo_pread},
    {version_read, "/proc/version", "open+read+close", null_read, meminfo_read},
    {meminfo_read, "/proc/meminfo", "open+read+close", null_read, meminfo_read},
    {meminfo_pread, "", "pread at 0", null_pread, meminfo_pread},
    {meminfo_parsed, "", "open+read+close, parse", null_read, meminfo_parsed},
    {meminfo_pread_parsed, "", "pread at 0, parse", null_pread, meminfo_parsed},
    {meminfo_parse, "", "parse alone", "", meminfo_parsed},
    {sysinfo_call, "sysinfo(2)", "one call", null_pread, meminfo_parsed},
    {snapshot, "client Reader", "snapshot()", null_pread, meminfo_parsed},
    {meminfo_snapshot, "", "snapshot(), /proc/meminfo", null_pread, meminfo_parsed},
    {live_values, "", "3 live entries, one by one", null_pread, meminfo_parsed},
    {wait_fired, "client PressureWatch", "wait(), an event pending", "", meminfo_parsed},
    {poll_fired, "", "its poll() alone", "", ""},
    {event_to_snapshot, "", "poll's return to snapshot", "", meminfo_parsed},
    {burst_sleep, "", "sleep_until(), 10 ms on", "", ""},
    {client_parse, "", "parse alone, 4 lines", "", meminfo_parsed},
};

// The client's burst and a low-memory killer's, which reads /proc/meminfo.
struct BurstMeasure {
  // name is not a key itself: burst_instructions and burst_reads each make one from it.
  std::string_view name, file, method;
};

// make_report divides every burst's instructions by those of meminfo_burst, so that row has to
// stay for the other ratios to have a reported denominator.
constexpr BurstMeasure burst_measures[] = {
    {client_burst, "client PressureBurst", "the event and 99 polls"},
    {client_meminfo_burst, "", "the same, /proc/meminfo"},
    {meminfo_burst, "/proc/meminfo", "the same, pread and parse"},
};

// What the scaling boot runs with every reader count, and the null entry's
// case read the same way, where there is one.
struct ScalingMeasure {
  // name and null are stems that with_readers turns into one key for each reader count.
  std::string_view name, file, method, null;
};

constexpr ScalingMeasure scaling_measures[] = {
    {null_read, "/proc/ramglance_null", "open+read+close", null_read},
    {null_pread, "", "pread at 0", null_pread},
    {ramglance.open_read_close, "/proc/ramglance", "open+read+close", null_read},
    {ramglance.pread, "", "pread at 0", null_pread},
    {meminfo_sw.open_read_close, "/proc/meminfo_sw", "open+read+close", null_read},
    {meminfo_sw.pread, "", "pread at 0", null_pread},
    {meminfo_size.open_read_close, "/proc/meminfo_size", "open+read+close", null_read},
    {meminfo_size.pread, "", "pread at 0", null_pread},
    {meminfo_spec.open_read_close, "/proc/meminfo_spec", "open+read+close", null_read},
    {meminfo_spec.pread, "", "pread at 0", null_pread},
    {meminfo_read, "/proc/meminfo", "open+read+close", null_read},
    {meminfo_pread, "", "pread at 0", null_pread},
    {getppid_call, "getppid(2)", "one call", ""},
    {user_loop, "user-space loop", "no system call", ""},
};

// What the block-device boots read with every ram disk count.
struct BlockDeviceMeasure {
  // name is also the name of a row in cost_measures; with_ram_disks makes a separate key of it for
  // each disk count, so the two measurements do not collide.
  std::string_view name, file, method;
};

constexpr BlockDeviceMeasure block_device_measures[] = {
    {ramglance.pread, "/proc/ramglance", "pread at 0"},
    {meminfo_size.pread, "/proc/meminfo_size", "pread at 0"},
    {meminfo_pread, "/proc/meminfo", "pread at 0"},
};

// The number is the limit, the highest ratio that still meets the target. A target without a
// denominator is held to its figure itself; with a limit of 0 only a figure of exactly 0 meets it,
// as parse_figure takes no negative value.
const Target target_limits[] = {
    {"/proc/ramglance open+read+close, x null", ramglance.open_read_close, null_read, 1.30},
    {"/proc/meminfo_sw open+read+close, x null", meminfo_sw.open_read_close, null_read, 1.20},
    {"/proc/meminfo_size open+read+close, x null", meminfo_size.open_read_close, null_read, 1.15},
    {"/proc/meminfo_spec open+read+close, x null", meminfo_spec.open_read_close, null_read, 1.15},
    {"/proc/ramglance open+read+close, x /proc/meminfo", ramglance.open_read_close, meminfo_read,
     0.45},
    {"client snapshot, x /proc/meminfo open+read+close, parse", snapshot, meminfo_parsed, 0.30},
    {"client snapshot, x /proc/meminfo pread at 0, parse", snapshot, meminfo_pread_parsed, 0.40},
    {"reads while idle between pressure events", idle_reads, "", 0},
};

// An absent name gives nullopt and not 0, so a figure the guest left out cannot pass for a read
// that cost nothing.
std::optional<double> figure(const Figures& figures, std::string_view name) {
  const auto found = figures.find(name);
  if (found == figures.end()) return std::nullopt;
  return found->second;
}

// Empty if either side is, or if bottom is 0, so no infinite ratio reaches the report. It takes
// ratios as well as figures, which lets make_report divide one ratio by another.
Ratio quotient(const Ratio& top, const Ratio& bottom) {
  if (!top || !bottom || *bottom <= 0) return std::nullopt;
  return *top / *bottom;
}

Ratio ratio(const Figures& figures, std::string_view numerator, std::string_view denominator) {
  return quotient(figure(figures, numerator), figure(figures, denominator));
}

// "bench: NAME VALUE", NAME of small letters, digits, '_' and '.'.
bool parse_figure(std::string_view line, Figures& figures) {
  if (!line.starts_with(bench::line_prefix)) return false;
  line.remove_prefix(bench::line_prefix.size());
  const std::size_t blank = line.find(' ');
  // The name ends at the first blank and may not be empty; everything after that blank goes to
  // parse_decimal as the value.
  if (blank == 0 || blank == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, blank);
  // The casts matter: a console byte above 127 may be a negative char, for which islower and
  // isdigit are undefined.
  for (const char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
      return false;
  // The leading :: names the client's namespace, as ramglance in this scope is also the entry's
  // figures.
  const auto value = ::ramglance::detail::parse_decimal(line.substr(blank + 1));
  // Written as a negated >= so that a NaN, which compares false with everything, would be refused
  // along with negative values.
  if (!value || !(*value >= 0)) return false;
  // emplace keeps an existing value and reports false, so a name printed twice in one boot counts
  // as an error and does not overwrite the first.
  return figures.emplace(name, *value).second;
}

// format must take exactly one double. Text beyond 63 characters is cut off, never written past
// the buffer.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// 12345.6 as "12,346".
std::string grouped(double value) {
  const std::string digits = formatted("%.0f", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from it to the end are a multiple of three: in
    // "12346" that is i = 2, as 5 - 2 = 3. Without i > 0, "123" would become ",123". Callers pass
    // only figures, which are not negative; a minus sign would be counted as a digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string cell(const std::optional<double>& value, std::string (*format)(double)) {
  return value ? format(*value) : "-";
}

// These share one signature so that cell and csv_cell can take any of them. The CSV keeps four
// decimals of a ratio where the tables show two.
std::string one_decimal(double value) { return formatted("%.1f", value); }
std::string two_decimals(double value) { return formatted("%.2f", value); }
std::string times(double value) { return formatted("%.2fx", value); }
std::string csv_value(double value) { return formatted("%.1f", value); }
std::string csv_ratio(double value) { return formatted("%.4f", value); }

std::string csv_cell(const std::optional<double>& value, std::string (*format)(double)) {
  return value ? format(*value) : "";
}

}  // namespace

// All or nothing: one line between the marks that is no well-formed figure discards the boot's
// whole set. Repeats are caught within one console only; when run_boot merges several boots, the
// first value of a name stays.
std::expected<Figures, std::string> read_figures(std::string_view console) {
  const auto lines = lines_between(console, bench::start, bench::done);
  if (!lines) return std::unexpected("the guest did not finish its benchmark");
  Figures figures;
  for (const std::string& line : *lines)
    if (!parse_figure(line, figures)) return std::unexpected("not a new figure: " + line);
  return figures;
}

std::optional<bool> Target::met() const {
  if (!ratio) return std::nullopt;
  // The unrounded ratio is compared: 1.304 against a limit of 1.30 is missed, although the table
  // prints it as 1.30. A ratio equal to the limit is met.
  return *ratio <= limit;
}

// Goes through the tables in order and adds one row for each entry, whether or not its figures are
// there. Only row_figure adds to missing; ratio leaves its result empty without a word, because
// each figure used in a ratio is also fetched for a row and so is reported there.
BenchReport make_report(const Figures& figures) {
  BenchReport report;
  // Every figure that the targets use is one of the rows'.
  const auto row_figure = [&](std::string_view name) {
    const auto value = figure(figures, name);
    if (!value) report.missing.emplace_back(name);
    return value;
  };
  for (const CostMeasure& measure : cost_measures)
    report.costs.push_back({measure.name, measure.file, measure.method, row_figure(measure.name),
                            ratio(figures, measure.name, measure.floor),
                            ratio(figures, measure.name, measure.meminfo)});
  // The base is the first of reader_counts, so that entry must stay 1 for the result to be what
  // the headings call it.
  const auto x_one_reader = [&](std::string_view scaling_case, unsigned readers) {
    return ratio(figures, with_readers(scaling_case, readers),
                 with_readers(scaling_case, reader_counts.front()));
  };
  for (const ScalingMeasure& measure : scaling_measures) {
    ScalingRow row{measure.name, measure.file, measure.method, {}, {}, {}};
    // One index serves reader_counts and the row's three arrays, so column i always belongs to
    // reader_counts[i].
    for (std::size_t i = 0; i < reader_counts.size(); ++i) {
      row.reads_per_second[i] = row_figure(with_readers(measure.name, reader_counts[i]));
      row.x_one_reader[i] = x_one_reader(measure.name, reader_counts[i]);
      // Compares how two cases scale, not what they cost: each is first divided by its own
      // one-reader rate. If four readers bring this case 3.6 times the reads and the null entry
      // 4.0 times, the result is 0.90.
      if (!measure.null.empty())
        row.x_null_scaling[i] =
            quotient(row.x_one_reader[i], x_one_reader(measure.null, reader_counts[i]));
    }
    report.scaling.push_back(row);
  }
  for (const BlockDeviceMeasure& measure : block_device_measures) {
    BlockDeviceRow row{measure.name, measure.file, measure.method, {}, std::nullopt};
    for (std::size_t i = 0; i < ram_disk_counts.size(); ++i)
      row.instructions[i] = row_figure(with_ram_disks(ram_disk_counts[i], measure.name));
    // The slope between the first and last disk counts; those between do not affect it. From
    // 10,000 instructions with no disks to 16,400 with 64, it would be 6,400 / 64 = 100. The last
    // count must be greater than the first, as equal ones would divide by zero.
    if (row.instructions.front() && row.instructions.back())
      row.per_disk = (*row.instructions.back() - *row.instructions.front()) /
                     (ram_disk_counts.back() - ram_disk_counts.front());
    report.block_devices.push_back(row);
  }
  // Both of a burst's figures are required, but the ratio compares instructions only.
  for (const BurstMeasure& measure : burst_measures)
    report.bursts.push_back(
        {measure.name, measure.file, measure.method, row_figure(burst_instructions(measure.name)),
         row_figure(burst_reads(measure.name)),
         ratio(figures, burst_instructions(measure.name), burst_instructions(meminfo_burst))});
  // Each target is taken by value, so its ratio is filled in on a copy and target_limits stays
  // constant.
  for (Target target : target_limits) {
    // A figure without a denominator goes through row_figure, as no row above fetches it and its
    // absence would otherwise go unreported.
    target.ratio = target.denominator.empty()
                       ? row_figure(target.numerator)
                       : ratio(figures, target.numerator, target.denominator);
    report.targets.push_back(target);
  }
  return report;
}

// Headings and rows line up only while their widths agree: a heading's 48 is the 22 of file plus
// the 26 of method. setw holds for one field but left and right last until changed, so each row
// sets them anew. A label longer than its width is not cut and pushes the rest of its line to the
// right.
void print_report(std::ostream& out, const BenchReport& report) {
  out << std::left << std::setw(48) << "Instructions per read (-icount shift=0)" << std::right
      << std::setw(14) << "instructions" << std::setw(10) << "x null" << std::setw(11)
      << "x meminfo"
      << "\n";
  for (const CostRow& row : report.costs)
    out << std::left << std::setw(22) << row.file << std::setw(26) << row.method << std::right
        << std::setw(14) << cell(row.instructions, grouped) << std::setw(10)
        << cell(row.x_null, two_decimals) << std::setw(11) << cell(row.x_meminfo, two_decimals)
        << "\n";
  out << "x null: to the null entry read the same way. x meminfo: to /proc/meminfo read the\n"
         "same way; what parses values, to open+read+close and parse of /proc/meminfo.\n\n";

  out << std::left << std::setw(48) << "A pressure burst, 10 ms polls in a 1 s window" << std::right
      << std::setw(14) << "instructions" << std::setw(10) << "reads" << std::setw(11) << "x meminfo"
      << "\n";
  for (const BurstRow& row : report.bursts)
    out << std::left << std::setw(22) << row.file << std::setw(26) << row.method << std::right
        << std::setw(14) << cell(row.instructions, grouped) << std::setw(10)
        << cell(row.reads, grouped) << std::setw(11) << cell(row.x_meminfo, two_decimals) << "\n";
  out << "Instructions: the reading thread's CPU time under -icount, a burst's. Reads: the read\n"
         "system calls of one burst, counted under ptrace. x meminfo: to the same burst reading\n"
         "/proc/meminfo.\n\n";

  // Taken from the last reader count, the one that x_null_scaling.back() below belongs to.
  const std::string most_readers = std::to_string(reader_counts.back());
  out << std::left << std::setw(48) << "Reads per second (multi-threaded TCG)" << std::right;
  for (const unsigned readers : reader_counts)
    out << std::setw(12) << (std::to_string(readers) + (readers == 1 ? " reader" : " readers"));
  out << std::setw(12) << (most_readers + ", x null") << "\n";
  for (const ScalingRow& row : report.scaling) {
    out << std::left << std::setw(22) << row.file << std::setw(26) << row.method << std::right
        << std::setw(12) << cell(row.reads_per_second.front(), grouped);
    // Starts at 1 because the first column already shows one reader's absolute rate, against which
    // the others are given.
    for (std::size_t i = 1; i < reader_counts.size(); ++i)
      out << std::setw(12) << cell(row.x_one_reader[i], times);
    out << std::setw(12) << cell(row.x_null_scaling.back(), two_decimals) << "\n";
  }
  // The 2 is written out here while the largest count is not, so this sentence must change along
  // with reader_counts.
  out << "Each reader on a vCPU of its own; 2 and " << most_readers
      << " readers to one reader's throughput;\n"
      << most_readers << ", x null: that to the null entry's, read the same way.\n\n";

  out << std::left << std::setw(48) << "Instructions per read, with ram disks (-icount)"
      << std::right;
  // These headings match the columns below because make_report fills row.instructions in the order
  // of ram_disk_counts.
  for (const unsigned disks : ram_disk_counts)
    out << std::setw(12) << (disks == 0 ? std::string("none") : std::to_string(disks) + " disks");
  out << std::setw(12) << "per disk"
      << "\n";
  for (const BlockDeviceRow& row : report.block_devices) {
    out << std::left << std::setw(22) << row.file << std::setw(26) << row.method << std::right;
    for (const std::optional<double>& instructions : row.instructions)
      out << std::setw(12) << cell(instructions, grouped);
    out << std::setw(12) << cell(row.per_disk, one_decimal) << "\n";
  }
  out << "Ram disks added with brd.rd_nr=: si_meminfo walks every block device.\n\n";

  // The 68 covers the two leading blanks, the verdict's 8 and the 58 of what.
  out << std::left << std::setw(68) << "Targets" << std::right << std::setw(8) << "ratio"
      << std::setw(10) << "target"
      << "\n";
  for (const Target& target : report.targets) {
    // Three outcomes: !met asks whether there is a verdict at all, and only then does *met say
    // which.
    const std::optional<bool> met = target.met();
    out << "  " << std::left << std::setw(8)
        << (!met   ? "?"
            : *met ? "met"
                   : "MISSED")
        << std::setw(58) << target.what << std::right << std::setw(8)
        << cell(target.ratio, two_decimals) << std::setw(10) << ("<= " + two_decimals(target.limit))
        << "\n";
  }
}

// Every line has the heading's eight fields, so each section writes bare commas for the columns it
// lacks; a new column means changing the commas in all of them. Names go out unquoted and so must
// hold no comma. Stream errors are left for the caller to test, as run does after its flush.
void write_csv(std::ostream& out, const BenchReport& report) {
  out << "section,name,value,x_null,x_meminfo,x_one_reader,limit,met\n";
  for (const CostRow& row : report.costs)
    out << "instructions," << row.name << ',' << csv_cell(row.instructions, csv_value) << ','
        << csv_cell(row.x_null, csv_ratio) << ',' << csv_cell(row.x_meminfo, csv_ratio) << ",,,\n";
  // A burst takes two lines, as its instructions and its reads both belong in the value column.
  for (const BurstRow& row : report.bursts) {
    out << "burst," << burst_instructions(row.name) << ',' << csv_cell(row.instructions, csv_value)
        << ",," << csv_cell(row.x_meminfo, csv_ratio) << ",,,\n";
    out << "burst," << burst_reads(row.name) << ',' << csv_cell(row.reads, csv_value) << ",,,,,\n";
  }
  // Here x_null holds x_null_scaling, a ratio of two scalings, and not a value over the null
  // entry's value as in the instructions section.
  for (const ScalingRow& row : report.scaling)
    for (std::size_t i = 0; i < reader_counts.size(); ++i)
      out << "reads_per_second," << with_readers(row.name, reader_counts[i]) << ','
          << csv_cell(row.reads_per_second[i], csv_value) << ','
          << csv_cell(row.x_null_scaling[i], csv_ratio) << ",,"
          << csv_cell(row.x_one_reader[i], csv_ratio) << ",,\n";
  for (const BlockDeviceRow& row : report.block_devices) {
    for (std::size_t i = 0; i < ram_disk_counts.size(); ++i)
      out << "block_devices," << with_ram_disks(ram_disk_counts[i], row.name) << ','
          << csv_cell(row.instructions[i], csv_value) << ",,,,,\n";
    // per_disk is computed in make_report and is no figure of the guest's, so its name is formed
    // here. It gets four decimals where the counts get one.
    out << "block_devices," << row.name << ".per_disk," << csv_cell(row.per_disk, csv_ratio)
        << ",,,,,\n";
  }
  for (const Target& target : report.targets) {
    const std::optional<bool> met = target.met();
    // The value column holds the ratio under the name numerator/denominator, or the bare figure
    // under the numerator's name alone. The limit is text such as <=1.30, so whoever parses the
    // column must strip the sign first.
    out << "target," << target.numerator << (target.denominator.empty() ? "" : "/")
        << target.denominator << ',' << csv_cell(target.ratio, csv_ratio)
        << ",,,,<=" << two_decimals(target.limit) << ','
        << (!met   ? ""
            : *met ? "yes"
                   : "no")
        << "\n";
  }
}

}  // namespace vm
