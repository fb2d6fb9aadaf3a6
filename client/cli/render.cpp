#include "render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace ramglance::cli {

namespace {

struct Field {
  std::string_view label;
  std::string_view json_key;
  Kib Snapshot::*value;
  Kib Meminfo::*counterpart;  // null where /proc/meminfo has none
  std::string_view counterpart_lines;
  std::string_view help;  // for the OpenMetrics exposition
};

// In the order of every output. The first six are the columns of the table's Mem row. Labels are
// one word each, so that awk and cut can take the columns apart.
constexpr std::array<Field, 7> fields{{
    {"total", "usable_total_kib", &Snapshot::usable_total, &Meminfo::usable_total, "MemTotal",
     "Usable RAM, MemTotal of /proc/meminfo."},
    {"marketed", "marketed_total_kib", &Snapshot::marketed_total, nullptr, "",
     "The marketed RAM size."},
    {"free", "free_kib", &Snapshot::free, &Meminfo::free, "MemFree", "Free RAM."},
    {"available", "available_kib", &Snapshot::available, &Meminfo::available, "MemAvailable",
     "Memory available to new work without swapping."},
    {"file_lru", "file_lru_kib", &Snapshot::file_lru, &Meminfo::file_lru,
     "Active(file)+Inactive(file)", "File-backed memory on the LRU lists."},
    {"anon_lru", "anon_lru_kib", &Snapshot::anon_lru, &Meminfo::anon_lru,
     "Active(anon)+Inactive(anon)", "Anonymous memory on the LRU lists."},
    {"swap_free", "swap_free_kib", &Snapshot::swap_free, &Meminfo::swap_free, "SwapFree",
     "Free swap."},
}};
constexpr std::size_t mem_columns = 6;
constexpr std::size_t free_column = 2;  // where the Swap row shows free swap, as free does
constexpr std::size_t cell_width = 12;  // as in free: each cell ends 12 characters after the last

void left(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  out.append(width - std::min(width, text.size()), ' ');
}

void right(std::string& out, std::string_view text, std::size_t width = cell_width) {
  out.append(width - std::min(width, text.size()), ' ');
  out += text;
}

std::string decimal(Kib value) {
  char digits[24];
  return {digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr};
}

std::string_view source_name(Source source) { return source == Source::event ? "event" : "poll"; }

// Not "-" + magnitude: GCC 12 warns wrongly of overlapping copies (-Wrestrict) there.
std::string with_sign(char sign, std::string magnitude) {
  magnitude.insert(magnitude.begin(), sign);
  return magnitude;
}

std::string signed_decimal(Kib value, Kib counterpart) {
  return value >= counterpart ? decimal(value - counterpart)
                              : with_sign('-', decimal(counterpart - value));
}

// KIB in bytes, exact: past 2^54 KiB the product needs more than 64 bits.
std::string bytes(Kib kib) {
  unsigned __int128 value = static_cast<unsigned __int128>(kib) << 10;
  char digits[40];
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  return {first, std::end(digits)};
}

void json_member(std::string& out, std::string_view key, std::string_view value) {
  if (!out.ends_with('{')) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += value;
}

}  // namespace

// free -h's rule, so that the two print the same: the first unit from B on where the value fits
// in three characters before its unit, written with one decimal (of the value as a float, as
// free has it) or else as a truncated whole number. Past 999 Pi it stays at Pi, as wide as needed.
std::string human_size(Kib size) {
  if (size == 0) return "0B";  // every other size is at least 1024 B, too wide in bytes
  static constexpr std::array<std::string_view, 5> units{"Ki", "Mi", "Gi", "Ti", "Pi"};
  constexpr std::size_t widest = 3;
  for (std::size_t unit = 0;; ++unit) {
    const auto value =
        static_cast<float>(std::ldexp(static_cast<double>(size), -10 * static_cast<int>(unit)));
    char digits[48];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), static_cast<double>(value),
                                   std::chars_format::fixed, 1)
                         .ptr;
    if (static_cast<std::size_t>(end - digits) <= widest) {
      return std::string(digits, end) + std::string(units[unit]);
    }
    const std::string whole = decimal(size >> (10 * unit));  // free's truncation, exactly
    if (whole.size() <= widest || unit + 1 == units.size()) return whole + std::string(units[unit]);
  }
}

std::string human_difference(Kib value, Kib counterpart) {
  if (value == counterpart) return "0B";
  return value > counterpart ? with_sign('+', human_size(value - counterpart))
                             : with_sign('-', human_size(counterpart - value));
}

std::string render_table(const Snapshot& snapshot) {
  constexpr std::size_t label_width = 8;  // free's, so that its total column lines up with ours
  std::string out(label_width, ' ');
  for (std::size_t column = 0; column < mem_columns; ++column) right(out, fields[column].label);
  left(out += '\n', "Mem:", label_width);
  for (std::size_t column = 0; column < mem_columns; ++column) {
    right(out, human_size(snapshot.*fields[column].value));
  }
  left(out += '\n', "Swap:", label_width + free_column * cell_width);
  right(out, human_size(snapshot.swap_free));
  return out += '\n';
}

std::string render_json(const Snapshot& snapshot, std::string_view members) {
  std::string out = "{";
  out += members;
  for (const Field& field : fields)
    json_member(out, field.json_key, decimal(snapshot.*field.value));
  return out += "}\n";
}

std::string render_compare_table(const Snapshot& snapshot, const Meminfo& meminfo) {
  constexpr std::size_t label_width = 10;
  std::string out(label_width, ' ');
  for (const std::string_view heading : {"ramglance", "meminfo", "difference"}) right(out, heading);
  out += "  counterpart\n";
  for (const Field& field : fields) {
    left(out, field.label, label_width);
    const Kib value = snapshot.*field.value;
    right(out, human_size(value));
    if (field.counterpart) {
      const Kib counterpart = meminfo.*field.counterpart;
      right(out, human_size(counterpart));
      right(out, human_difference(value, counterpart));
      out += "  ";
      out += field.counterpart_lines;
    }
    out += '\n';
  }
  return out;
}

std::string render_compare_json(const Snapshot& snapshot, const Meminfo& meminfo,
                                std::string_view members) {
  std::string out = "{";
  out += members;
  for (const Field& field : fields) {
    const Kib value = snapshot.*field.value;
    std::string pair = "{";
    json_member(pair, "ramglance", decimal(value));
    if (field.counterpart) {
      const Kib counterpart = meminfo.*field.counterpart;
      json_member(pair, "meminfo", decimal(counterpart));
      json_member(pair, "difference", signed_decimal(value, counterpart));
    }
    json_member(out, field.json_key, pair += '}');
  }
  return out += "}\n";
}

std::string render_openmetrics(const Snapshot& snapshot, std::string_view taken_at,
                               std::optional<DataSource> source) {
  std::string out;
  for (const Field& field : fields) {
    std::string name = "ramglance_";
    name += field.json_key.substr(0, field.json_key.size() - std::string_view("_kib").size());
    name += "_bytes";
    out += "# HELP " + name + ' ' + std::string(field.help) + '\n';
    out += "# TYPE " + name + " gauge\n";
    out += "# UNIT " + name + " bytes\n";
    out += name + ' ' + bytes(snapshot.*field.value) + '\n';
  }
  // A gauge of 1 with the source as its label, as node exporter's own *_info metrics are: its
  // textfile collector refuses a whole file that has a metric typed info.
  if (source) {
    out +=
        "# HELP ramglance_source_info Where the values were read, as its label: the module's "
        "entries, or /proc/meminfo in their place.\n"
        "# TYPE ramglance_source_info gauge\n"
        "ramglance_source_info{source=\"";
    out += source_name(*source);
    out += "\"} 1\n";
  }
  // A file's values may outlive the command that wrote them: their time lets a scraper tell.
  out += "# HELP ramglance_snapshot_timestamp_seconds Unix time at which the values were read.\n"
         "# TYPE ramglance_snapshot_timestamp_seconds gauge\n"
         "# UNIT ramglance_snapshot_timestamp_seconds seconds\n"
         "ramglance_snapshot_timestamp_seconds ";
  out += taken_at;
  return out += "\n# EOF\n";
}

std::string source_json(DataSource source) {
  return "\"snapshot_source\":\"" + std::string(source_name(source)) + '"';
}

std::string source_table_line(DataSource source) {
  return "Source: " + std::string(source_name(source)) + '\n';
}

std::string hundredths(std::uint64_t value) {
  const std::uint64_t fraction = value % 100;
  return decimal(value / 100) + (fraction < 10 ? ".0" : ".") + decimal(fraction);
}

std::string pressure_json(const PressureTrigger& trigger, const StallFigures& figures) {
  std::string out = "\"trigger\":\"" + trigger_text(trigger) + "\",\"pressure\":{";
  json_member(out, "avg10", hundredths(figures.avg10));
  json_member(out, "total_us", decimal(figures.total_us));
  return out += '}';
}

std::string pressure_line(const PressureTrigger& trigger, const StallFigures& figures) {
  return "pressure " + trigger_text(trigger) + ": avg10=" + hundredths(figures.avg10) +
         " total=" + decimal(figures.total_us) + "us";
}

std::string burst_json(const BurstReading& reading) {
  return "\"source\":\"" + std::string(source_name(reading.source)) +
         "\",\"skipped\":" + decimal(reading.skipped);
}

std::string burst_words(const BurstReading& reading) {
  return "source=" + std::string(source_name(reading.source)) +
         " skipped=" + decimal(reading.skipped);
}

}  // namespace ramglance::cli
