// The benchmark's report must take only the figures the guest printed
// whole, set each against the right baseline, and judge each target.
#include "bench_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "protocol.hpp"

namespace vm {
namespace {

// Checks that console text becomes figures only when a complete, well-formed run is there, and
// that a report made from figures has the right ratios, verdicts, table and CSV. The parsing cases
// go through read_figures; the other tests start from make_report's own list of missing names,
// give each figure a value, then change or erase the few that matter. Equal figures give ratios of
// 1, so a changed figure shows which baseline a ratio took. Lookup helpers then find the row or
// target to inspect and throw when there is none.
struct ConsoleCase {
  std::string name;
  std::string console;
  std::optional<Figures> figures;  // nothing: an error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ConsoleCase's
// namespace. Failure messages then show the case's name, not a dump of the object's bytes.
void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ReadFigures : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ReadFigures, TakesOnlyWholeRuns) {
  const ConsoleCase& c = GetParam();
  const auto figures = read_figures(c.console);
  // The message is built only when the comparison fails, and that can happen with a value present.
  // error() may be called only without a value, hence the inner choice.
  if (c.figures)
    EXPECT_EQ(*c.figures, figures.value_or(Figures{})) << (figures ? "" : figures.error());
  else
    EXPECT_FALSE(figures) << c.name;
}

// Wraps the lines in a complete run, with kernel output before the start marker and after the done
// marker that has to be ignored. The wrapper's lines end in "\r\n" while the cases end theirs in
// "\n", so both endings are exercised. Each line passed in must bring its own newline, or "bench:
// done" would be glued to it.
std::string run(std::string_view lines) {
  return "[    T1] Run /init as init process\r\nbench: start\r\n" + std::string(lines) +
         "bench: done\r\nkmsg: ramglance: loading out-of-tree module taints kernel.\n";
}

// The cases "unfinished" and "never_started" spell out their consoles because run() would add the
// marker they lack. The names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Consoles, ReadFigures,
    testing::Values(
        ConsoleCase{"whole", run("bench: meminfo.pread 12094.9\nbench: getppid.readers_4 7\n"),
                    Figures{{"meminfo.pread", 12094.9}, {"getppid.readers_4", 7}}},
        ConsoleCase{"empty", run(""), Figures{}},
        ConsoleCase{"unfinished", "bench: start\nbench: sysinfo 607.5\n", std::nullopt},
        ConsoleCase{"never_started", "bench: sysinfo 607.5\nbench: done\n", std::nullopt},
        ConsoleCase{"no_value", run("bench: sysinfo\n"), std::nullopt},
        ConsoleCase{"not_a_number", run("bench: sysinfo many\n"), std::nullopt},
        ConsoleCase{"trailing_bytes", run("bench: sysinfo 607.5 ns\n"), std::nullopt},
        ConsoleCase{"negative", run("bench: sysinfo -1\n"), std::nullopt},
        ConsoleCase{"odd_name", run("bench: Sys-info 1\n"), std::nullopt},
        ConsoleCase{"twice", run("bench: sysinfo 1\nbench: sysinfo 2\n"), std::nullopt},
        ConsoleCase{"kernel_line_inside", run("[    T1] Oops\n"), std::nullopt}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

// Every figure the report looks for, each `value`.
Figures all_figures(double value) {
  Figures figures;
  // A report on no figures lists each name it looks for as missing, so this helper follows
  // make_report without a second list to maintain.
  for (const std::string& name : make_report({}).missing) figures[name] = value;
  return figures;
}

// The result refers into the report, which must outlive it. An absent name throws, which fails the
// test at once instead of letting it read a row that is not there.
const CostRow& cost(const BenchReport& report, std::string_view name) {
  for (const CostRow& row : report.costs)
    if (row.name == name) return row;
  throw std::out_of_range(std::string(name));
}

// Returns the first target with this numerator. Where several targets share one, as with
// "client.snapshot", use the overload that also takes the denominator.
const Target& target(const BenchReport& report, std::string_view numerator) {
  for (const Target& target : report.targets)
    if (target.numerator == numerator) return target;
  throw std::out_of_range(std::string(numerator));
}

const Target& target(const BenchReport& report, std::string_view numerator,
                     std::string_view denominator) {
  for (const Target& target : report.targets)
    if (target.numerator == numerator && target.denominator == denominator) return target;
  throw std::out_of_range(std::string(numerator) + "/" + std::string(denominator));
}

// The guest prints the protocol's figures by their names there: the report
// must look for each of them and for no other, or a figure renamed on one
// side would show only as missing once the bench has booted.
TEST(MakeReport, LooksForEveryFigureOfTheProtocolAndNoOther) {
  std::vector<std::string> looked_for = make_report({}).missing;
  std::vector<std::string> printed = protocol::bench::figures(reader_counts, ram_disk_counts);
  // set_difference needs both ranges sorted. It also counts repeats, so a name listed twice on one
  // side and once on the other is reported as a difference.
  std::ranges::sort(looked_for);
  std::ranges::sort(printed);
  std::vector<std::string> never_printed, overlooked;
  std::ranges::set_difference(looked_for, printed, std::back_inserter(never_printed));
  std::ranges::set_difference(printed, looked_for, std::back_inserter(overlooked));
  EXPECT_EQ(std::vector<std::string>{}, never_printed) << "looked for, not in the protocol";
  EXPECT_EQ(std::vector<std::string>{}, overlooked) << "in the protocol, not looked for";
}

TEST(MakeReport, SetsEachCostAgainstItsOwnWayOfReading) {
  // The baselines get distinct values so that a ratio taken against the wrong one gives a
  // different number. For "ramglance.pread", 2000 / 500 is 4.0 to the null entry and 2000 / 4000
  // is 0.5 to /proc/meminfo.
  Figures figures = all_figures(1000);
  figures["ramglance_null.pread"] = 500;
  figures["meminfo.pread"] = 4000;
  figures["meminfo.parsed"] = 10000;
  figures["meminfo.pread_parsed"] = 7000;
  figures["ramglance.pread"] = 2000;
  figures["client.snapshot"] = 3000;
  const BenchReport report = make_report(figures);
  EXPECT_TRUE(report.missing.empty());

  EXPECT_DOUBLE_EQ(4.0, *cost(report, "ramglance.pread").x_null);
  EXPECT_DOUBLE_EQ(0.5, *cost(report, "ramglance.pread").x_meminfo);
  // Both open_read_close figures are still 1000, so 1.0 shows that this row did not use the null
  // entry's pread figure, which would give 2.0.
  EXPECT_DOUBLE_EQ(1.0, *cost(report, "ramglance.open_read_close").x_null);
  // The snapshot row's baseline is "meminfo.parsed": 3000 / 10000 is 0.3. Against the plain pread
  // it would be 0.75.
  EXPECT_DOUBLE_EQ(0.3, *cost(report, "client.snapshot").x_meminfo);
  // Parsing alone has no read to set against the null entry.
  EXPECT_FALSE(cost(report, "client.parse").x_null.has_value());
  // The snapshot against both ways of reading /proc/meminfo: 0.30 of
  // open, read, close and parse is within its limit, 0.43 of pread and
  // parse is not.
  const Target& against_open = target(report, "client.snapshot", "meminfo.parsed");
  const Target& against_pread = target(report, "client.snapshot", "meminfo.pread_parsed");
  EXPECT_EQ(std::optional(true), against_open.met()) << "a limit is met";
  EXPECT_NEAR(3.0 / 7, *against_pread.ratio, 1e-12);
  EXPECT_EQ(std::optional(false), against_pread.met());
}

TEST(MakeReport, SetsScalingAgainstTheNullEntrysReadTheSameWay) {
  Figures figures = all_figures(1000);
  figures["ramglance_null.pread.readers_4"] = 2000;
  figures["ramglance.pread.readers_2"] = 1900;
  figures["ramglance.pread.readers_4"] = 3000;
  figures["ramglance.open_read_close.readers_4"] = 3000;
  const BenchReport report = make_report(figures);

  const auto row = [&](std::string_view name) {
    const auto found = std::ranges::find(report.scaling, name, &ScalingRow::name);
    if (found == report.scaling.end()) throw std::out_of_range(std::string(name));
    return *found;
  };
  // Index 1 stands for two readers: 1900 reads per second against 1000 with one reader.
  EXPECT_DOUBLE_EQ(1.9, *row("ramglance.pread").x_one_reader[1]);
  // With four readers the entry scales 3000 / 1000 = 3.0 and the null entry 2000 / 1000 = 2.0, so
  // the entry scales 1.5 times as far.
  EXPECT_DOUBLE_EQ(1.5, *row("ramglance.pread").x_null_scaling.back());
  EXPECT_DOUBLE_EQ(3.0, *row("ramglance.open_read_close").x_null_scaling.back())
      << "against the null entry's open+read+close, not its pread";
  // The getppid row is not a proc read, so it has no null entry's scaling to be set against, even
  // with all figures present.
  EXPECT_FALSE(row("getppid").x_null_scaling.back().has_value());
  // No target may have a scaling figure as its numerator: scaling is reported but not judged.
  for (const Target& target : report.targets)
    EXPECT_EQ(std::string_view::npos, target.numerator.find(".readers_")) << target.what;
}

TEST(MakeReport, GrowthPerRamDiskFromFewestToMost) {
  Figures figures = all_figures(1000);
  figures["ram_disks_0.ramglance.pread"] = 2000;
  figures["ram_disks_64.ramglance.pread"] = 2700;
  figures["ram_disks_256.ramglance.pread"] = 4560;
  figures.erase("ram_disks_256.meminfo.pread");
  const BenchReport report = make_report(figures);

  const auto row = [&](std::string_view name) {
    const auto found = std::ranges::find(report.block_devices, name, &BlockDeviceRow::name);
    if (found == report.block_devices.end()) throw std::out_of_range(std::string(name));
    return *found;
  };
  EXPECT_EQ(std::optional(2700.0), row("ramglance.pread").instructions[1]);
  // Growth uses only the two ends: (4560 - 2000) / 256 = 10. The middle boot would give (2700 -
  // 2000) / 64, about 10.9, so this also shows that it is left out.
  EXPECT_DOUBLE_EQ(10.0, *row("ramglance.pread").per_disk);
  EXPECT_DOUBLE_EQ(0.0, *row("meminfo_size.pread").per_disk);
  // Without the figure for 256 disks there is no far end to measure to, and the growth stays empty
  // instead of falling back to 64 disks.
  EXPECT_FALSE(row("meminfo.pread").per_disk.has_value());
  EXPECT_EQ(std::vector<std::string>{"ram_disks_256.meminfo.pread"}, report.missing);
}

TEST(MakeReport, SetsTheBurstAgainstReadingMeminfoAndAllowsNoIdleRead) {
  Figures figures = all_figures(1000);
  figures["pressure_burst.client.instructions"] = 600000;
  figures["pressure_burst.meminfo.instructions"] = 2400000;
  figures["pressure_burst.idle_reads"] = 0;
  BenchReport report = make_report(figures);
  const auto row = [&](std::string_view name) {
    const auto found = std::ranges::find(report.bursts, name, &BurstRow::name);
    if (found == report.bursts.end()) throw std::out_of_range(std::string(name));
    return *found;
  };
  // 600000 / 2400000 is 0.25: the client's burst is set against the burst that reads
  // /proc/meminfo.
  EXPECT_DOUBLE_EQ(0.25, *row("pressure_burst.client").x_meminfo);
  EXPECT_EQ(std::optional(1000.0), row("pressure_burst.client").reads);
  // This target has no denominator, so the figure itself is the ratio, and its limit is 0. Zero
  // reads meet it, one read misses it, and a missing figure gives no verdict.
  EXPECT_EQ(std::optional(true), target(report, "pressure_burst.idle_reads").met());

  figures["pressure_burst.idle_reads"] = 1;
  // The temporary report lives to the end of the full expression, so met() may still use the
  // reference that target() returns.
  EXPECT_EQ(std::optional(false), target(make_report(figures), "pressure_burst.idle_reads").met());
  figures.erase("pressure_burst.idle_reads");
  report = make_report(figures);
  EXPECT_EQ(std::vector<std::string>{"pressure_burst.idle_reads"}, report.missing);
  EXPECT_FALSE(target(report, "pressure_burst.idle_reads").met().has_value());
}

TEST(MakeReport, LeavesNoVerdictWithoutItsFigures) {
  Figures figures = all_figures(1000);
  figures.erase("ramglance_null.open_read_close");
  const BenchReport report = make_report(figures);
  // Both rows checked below use this baseline, yet its name must appear in the missing list only
  // once.
  EXPECT_EQ(std::vector<std::string>{"ramglance_null.open_read_close"}, report.missing);
  EXPECT_FALSE(target(report, "ramglance.open_read_close").met().has_value());
  EXPECT_FALSE(cost(report, "meminfo_sw.open_read_close").x_null.has_value());
  // Each ratio depends on its own baseline alone: losing the null entry's figure leaves the one to
  // /proc/meminfo in place.
  EXPECT_TRUE(cost(report, "meminfo_sw.open_read_close").x_meminfo.has_value());
}

TEST(PrintReport, FitsInOneHundredColumnsAndMarksEachTarget) {
  Figures figures = all_figures(123456789);
  figures["client.snapshot"] = 1;  // within its limit, while equal ratios miss the others
  const BenchReport report = make_report(figures);
  std::ostringstream out;
  print_report(out, report);
  std::istringstream lines(out.str());
  std::map<std::string, std::string, std::less<>> verdicts;  // by target
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 100u) << line;
    for (const Target& target : report.targets)
      if (line.find(target.what) != std::string::npos) verdicts[std::string(target.what)] = line;
  }
  // Had no printed line held the target's text, operator[] would yield an empty string here and
  // the prefix check would fail, so this also proves that each target is printed.
  for (const Target& target : report.targets)
    EXPECT_TRUE(
        verdicts[std::string(target.what)].starts_with(*target.met() ? "  met " : "  MISSED "))
        << verdicts[std::string(target.what)];
  EXPECT_TRUE(*target(report, "client.snapshot").met());
  EXPECT_NE(std::string::npos, out.str().find("123,456,789"));
  EXPECT_NE(std::string::npos, out.str().find("256 disks"));
}

TEST(WriteCsv, HasOneLinePerFigureAndTarget) {
  const BenchReport report = make_report(all_figures(1000));
  std::ostringstream out;
  write_csv(out, report);
  const std::string csv = out.str();
  std::size_t lines = 0;
  for (const char c : csv) lines += c == '\n';
  // The leading 1 is the header line. A block-device row adds one line for growth to those for its
  // disk counts, and a burst row gives two lines, instructions and reads.
  EXPECT_EQ(1 + report.costs.size() + report.scaling.size() * reader_counts.size() +
                report.block_devices.size() * (ram_disk_counts.size() + 1) +
                report.bursts.size() * 2 + report.targets.size(),
            lines);
  // The newlines at both ends make each search match a whole line, so the empty columns are
  // checked too: a cost leaves x_one_reader, limit and met blank.
  EXPECT_NE(std::string::npos,
            csv.find("\ninstructions,ramglance.pread,1000.0,1.0000,1.0000,,,\n"));
  EXPECT_NE(std::string::npos,
            csv.find("\nreads_per_second,getppid.readers_4,1000.0,,,1.0000,,\n"));
  EXPECT_NE(std::string::npos,
            csv.find("\nreads_per_second,ramglance.pread.readers_4,1000.0,1.0000,,1.0000,,\n"));
  EXPECT_NE(std::string::npos,
            csv.find("\nblock_devices,ram_disks_64.meminfo_size.pread,1000.0,,,,,\n"));
  EXPECT_NE(std::string::npos, csv.find("\nblock_devices,ramglance.pread.per_disk,0.0000,,,,,\n"));
  // A target puts its ratio in the value column with four decimals and joins numerator and
  // denominator with a slash. Without a denominator the name stands alone, as in the idle_reads
  // line below.
  EXPECT_NE(std::string::npos,
            csv.find("\ntarget,ramglance.open_read_close/ramglance_null.open_read_close,"
                     "1.0000,,,,<=1.30,yes\n"));
  EXPECT_NE(std::string::npos,
            csv.find("\nburst,pressure_burst.client.instructions,1000.0,,1.0000,,,\n"));
  EXPECT_NE(std::string::npos, csv.find("\nburst,pressure_burst.client.reads,1000.0,,,,,\n"));
  EXPECT_NE(std::string::npos,
            csv.find("\ntarget,pressure_burst.idle_reads,1000.0000,,,,<=0.00,no\n"));
}

}  // namespace
}  // namespace vm
