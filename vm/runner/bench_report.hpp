// The benchmark's figures, as the guest prints them, and the report that
// sets them against the null entry, /proc/meminfo and their targets.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// Figures by name: "ramglance.pread" (instructions per read),
// "ramglance.readers_4" (reads per second with 4 readers),
// "ram_disks_64.ramglance.pread" (instructions per read with 64 ram disks)...
using Figures = std::map<std::string, double, std::less<>>;

// The "bench: NAME VALUE" lines between "bench: start" and "bench: done";
// the error says which line is not one, or that the guest did not finish.
std::expected<Figures, std::string> read_figures(std::string_view console);

// Nothing where a figure is missing.
using Ratio = std::optional<double>;

struct CostRow {
  std::string_view name;    // of the figure
  std::string_view file;    // what is read, for people
  std::string_view method;  // how
  std::optional<double> instructions;
  Ratio x_null;     // to the null entry read the same way
  Ratio x_meminfo;  // to /proc/meminfo read the same way
};

// The scaling boot's readers: one, then one per vCPU.
inline constexpr std::array<unsigned, 3> reader_counts{1, 2, 4};

struct ScalingRow {
  std::string_view name;  // of the figures, without ".readers_N"
  std::string_view file, method;
  // With each of reader_counts.
  std::array<std::optional<double>, reader_counts.size()> reads_per_second;
  std::array<Ratio, reader_counts.size()> x_one_reader;
  // x_one_reader to the null entry's, read the same way: how far the
  // entry scales beyond what any proc read does under the emulator.
  std::array<Ratio, reader_counts.size()> x_null_scaling;
};

// The block-device boots: each with this many ram disks.
inline constexpr std::array<unsigned, 3> ram_disk_counts{0, 64, 256};

struct BlockDeviceRow {
  std::string_view name;  // of the figures, without "ram_disks_N."
  std::string_view file, method;
  // Instructions per read with each of ram_disk_counts.
  std::array<std::optional<double>, ram_disk_counts.size()> instructions;
  // What each ram disk adds to a read, from the fewest to the most.
  std::optional<double> per_disk;
};

// A pressure burst: one event, then a poll every 10 ms to the end of the
// trigger's 1 s window.
struct BurstRow {
  std::string_view name;  // of the figures, without ".instructions" and ".reads"
  std::string_view file, method;
  std::optional<double> instructions;  // a burst's, on the reading thread
  std::optional<double> reads;         // read system calls a burst
  Ratio x_meminfo;                     // to the same burst reading /proc/meminfo
};

struct Target {
  std::string_view what;
  std::string_view numerator, denominator;  // figure names; without a denominator the
                                            // numerator's figure is the ratio
  double limit;                             // the most the ratio may be
  Ratio ratio = std::nullopt;

  // Nothing while a figure is missing.
  std::optional<bool> met() const;
};

struct BenchReport {
  std::vector<CostRow> costs;
  std::vector<ScalingRow> scaling;
  std::vector<BlockDeviceRow> block_devices;
  std::vector<BurstRow> bursts;
  std::vector<Target> targets;
  // The figures the report looked for and did not find.
  std::vector<std::string> missing;
};

BenchReport make_report(const Figures& figures);

// One table in 100 columns: costs, pressure bursts, scaling, block
// devices, then each target met or missed.
void print_report(std::ostream& out, const BenchReport& report);

// section,name,value,x_null,x_meminfo,x_one_reader,limit,met: one line per
// cost ("instructions"), burst figure ("burst"), reader count
// ("reads_per_second"), ram disk count and growth per disk
// ("block_devices") and "target". A scaling line's
// x_null is its x_one_reader to the null entry's.
void write_csv(std::ostream& out, const BenchReport& report);

}  // namespace vm
