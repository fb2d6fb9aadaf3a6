// The ramglance command, its own binary run as a device runs it, against
// the real module: its values are the files' and agree with /proc/meminfo.
#include "checks/client_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "checks/checks.hpp"
#include "command.hpp"
#include "ramglance/ramglance.hpp"
#include "render.hpp"
#include "tap.hpp"
#include "workload/cgroup.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_hog.hpp"
#include "workload/reports.hpp"
#include "workload/shell_command.hpp"
#include "workload/zram_swap.hpp"

namespace guest {

namespace {

// What the binary printed, as the shell user, after checking that it exited 0.
std::string run_command(std::initializer_list<std::string_view> args, std::string_view domain) {
  return run_shell_command(args, domain).out;
}

// The number after "name": in `json`, from `from` on; the command prints
// flat objects of decimal numbers, so a search is enough.
long long json_number(std::string_view json, std::string_view name, std::size_t from = 0) {
  const std::string key = cat('"', name, "\":");
  const std::size_t at = json.find(key, from);
  if (at == std::string_view::npos) fail(cat("no ", key, " in ", quoted(json)));
  long long value = 0;
  const char* begin = json.data() + at + key.size();
  if (std::from_chars(begin, json.data() + json.size(), value).ec != std::errc())
    fail(cat("no number after ", key, " in ", quoted(json)));
  return value;
}

struct JsonCounterpart {
  std::string_view key;
  const Field& field;
};

// The command's keys of the fields that have a /proc/meminfo counterpart.
const JsonCounterpart counterparts[] = {
    {"usable_total_kib", size_field},   {"free_kib", free_field},
    {"available_kib", available_field}, {"file_lru_kib", file_field},
    {"anon_lru_kib", anon_field},       {"swap_free_kib", swap_free_field},
};

// The table's headings and the fields under them; the totals stand still.
struct Column {
  std::string_view heading;
  const Field& field;
};
const Column columns[] = {
    {"total", size_field},          {"marketed", spec_field}, {"free", free_field},
    {"available", available_field}, {"file_lru", file_field}, {"anon_lru", anon_field},
};

// A cell such as "4.7Gi", "64Mi" or "0B" in KiB, and how far the rounding
// may have taken it from the value: half a tenth of its unit with a
// decimal, else a whole unit (free -h truncates).
struct Cell {
  double kib;
  double rounding_kib;
};

Cell parse_cell(std::string_view cell) {
  constexpr std::string_view units[] = {"Ki", "Mi", "Gi", "Ti"};
  double unit_kib = 1.0 / 1024;
  std::string_view number = cell.substr(0, cell.size() - 1);
  if (!cell.ends_with('B')) {
    for (std::size_t power = 0; power < std::size(units); ++power)
      if (cell.ends_with(units[power])) unit_kib = std::ldexp(1.0, 10 * static_cast<int>(power));
    number = cell.substr(0, cell.size() - 2);
  }
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc() ||
      (unit_kib < 1 && cell != "0B"))
    fail(cat("a table cell that is no size: ", quoted(cell)));
  const bool decimal = number.find('.') != std::string_view::npos;
  return {value * unit_kib, decimal ? unit_kib / 20 : unit_kib};
}

std::vector<std::string> words_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each cell of the table's Mem: row against its field: the totals as the
// files give them, the live values as /proc/meminfo read around the run.
void expect_table_fits(std::string_view table, const Meminfo& before, const Meminfo& after) {
  std::istringstream lines{std::string(table)};
  std::string heading_line, mem_line, swap_line;
  std::getline(lines, heading_line);
  std::getline(lines, mem_line);
  std::getline(lines, swap_line);
  const std::vector<std::string> headings = words_of(heading_line);
  const std::vector<std::string> cells = words_of(mem_line);
  if (headings.size() != std::size(columns) || cells.size() != headings.size() + 1 ||
      cells[0] != "Mem:" || !swap_line.starts_with("Swap:"))
    fail(cat("the table has not its layout:\n", table));
  for (std::size_t at = 0; at < headings.size(); ++at) {
    const Column& column = columns[at];
    expect_equal(cat("heading ", at + 1), std::string(column.heading), headings[at]);
    const Cell cell = parse_cell(cells[at + 1]);
    if (&column.field == &spec_field) {
      expect_equal("the marketed cell", ramglance::cli::human_size(read_field(spec_field)),
                   cells[at + 1]);
      continue;
    }
    const MeminfoSource& source = source_of(column.field);
    const MeminfoSource widened{source.field, source.meminfo_keys,
                                source.slack_kib + static_cast<std::uint64_t>(cell.rounding_kib)};
    const std::string misfit =
        misfit_with_meminfo(widened, static_cast<std::uint64_t>(cell.kib), before, after);
    if (!misfit.empty()) fail(cat(column.heading, " ", cells[at + 1], ": ", misfit));
  }
}

// An exposition's gauge NAME, in bytes.
std::uint64_t gauge_bytes(std::string_view exposition, std::string_view name) {
  const std::string key = cat("\n", name, " ");
  const std::size_t at = exposition.find(key);
  std::uint64_t value = 0;
  if (at == std::string_view::npos || std::from_chars(exposition.data() + at + key.size(),
                                                      exposition.data() + exposition.size(), value)
                                              .ec != std::errc())
    fail(cat("no gauge ", name, " in ", quoted(exposition)));
  return value;
}

// A directory of the shell user's own, as /data/local/tmp is on a device,
// and one it may not write in: the root of the guest is tmpfs's, open to all.
constexpr std::string_view shell_directory = "/shell-tmp";
constexpr std::string_view root_directory = "/root-tmp";

void make_directory(std::string_view path, uid_t owner, mode_t mode) {
  const std::string name(path);
  if (mkdir(name.c_str(), mode) != 0 && errno != EEXIST) fail_errno(cat("mkdir ", path));
  if (chown(name.c_str(), owner, owner) != 0 || chmod(name.c_str(), mode) != 0)
    fail_errno(cat("chown and chmod ", path));
}

}  // namespace

void command_json_matches_the_files(std::string_view domain) {
  const std::string json = run_command({"--json"}, domain);
  expect_equal("usable_total_kib", read_field(size_field),
               static_cast<std::uint64_t>(json_number(json, "usable_total_kib")));
  expect_equal("marketed_total_kib", read_field(spec_field),
               static_cast<std::uint64_t>(json_number(json, "marketed_total_kib")));
  note(cat("ramglance --json: ", json.substr(0, json.find('\n'))));
}

void command_compare_agrees_with_meminfo(std::string_view domain) {
  // The command reads the entries, then /proc/meminfo, both between these two reads: each of its
  // values must fit what they span, as every other value of the command does, so that the two may
  // differ by as much as the kernel's count moved during the run, and no more.
  const Meminfo before = Meminfo::read();
  const std::string json = run_command({"--compare", "--json"}, domain);
  const Meminfo after = Meminfo::read();
  for (const JsonCounterpart& counterpart : counterparts) {
    const std::size_t object = json.find(cat('"', counterpart.key, "\":{"));
    if (object == std::string::npos) fail(cat("no ", counterpart.key, " in ", quoted(json)));
    const long long value = json_number(json, "ramglance", object);
    const long long meminfo = json_number(json, "meminfo", object);
    const long long difference = json_number(json, "difference", object);
    if (difference != value - meminfo)
      fail(cat(counterpart.key, ": a difference of ", difference, " KiB between ", value, " and ",
               meminfo));
    const MeminfoSource& source = source_of(counterpart.field);
    for (const long long read : {value, meminfo}) {
      const std::string misfit =
          misfit_with_meminfo(source, static_cast<std::uint64_t>(read), before, after);
      if (!misfit.empty()) fail(cat(counterpart.key, " of ramglance --compare: ", misfit));
    }
  }
  note(cat("ramglance --compare --json: ", json.substr(0, json.find('\n'))));
  const std::string table = run_command({"--compare"}, domain);
  if (table.find("MemTotal") == std::string::npos)
    fail(cat("ramglance --compare names no MemTotal:\n", table));
}

void command_table_and_openmetrics_fit(std::string_view domain) {
  Meminfo before = Meminfo::read();
  const std::string table = run_command({}, domain);
  Meminfo after = Meminfo::read();
  expect_table_fits(table, before, after);

  make_directory(shell_directory, shell_uid, 0700);
  make_directory(root_directory, 0, 0755);
  const std::string output = cat(shell_directory, "/ramglance.prom");
  before = Meminfo::read();
  const Finished written = run_shell_command({"--openmetrics", "--output", output}, domain);
  after = Meminfo::read();
  expect_equal("what --output left on standard output", std::string(), written.out);
  const auto file = stat_if_exists(output);
  if (!file || file->st_uid != shell_uid || (file->st_mode & 07777) != 0644)
    fail(cat(output, " is not the shell user's, mode 0644"));
  const std::string exposition = cat("\n", read_file(output));
  if (!exposition.ends_with("\n# EOF\n")) fail(cat(output, " does not end with # EOF"));
  expect_equal("ramglance_marketed_total_bytes", read_field(spec_field) * 1024,
               gauge_bytes(exposition, "ramglance_marketed_total_bytes"));
  for (const JsonCounterpart& counterpart : counterparts) {
    const std::string_view key = counterpart.key;
    const std::string name = cat("ramglance_", key.substr(0, key.size() - 4), "_bytes");
    const std::string misfit = misfit_with_meminfo(
        source_of(counterpart.field), gauge_bytes(exposition, name) / 1024, before, after);
    if (!misfit.empty()) fail(cat(name, ": ", misfit));
  }

  // Where the shell user may not write, as a device's /system.
  const std::string forbidden = cat(root_directory, "/ramglance.prom");
  const Finished refused = run_shell_command({"--openmetrics", "--output", forbidden}, domain,
                                             ramglance::cli::exit_io_error);
  expect_equal("the refused output's message",
               cat("ramglance: ", forbidden, ": cannot create a temporary file in ", root_directory,
                   ": Permission denied\n"),
               refused.err);
  note(cat("ramglance as uid ", shell_uid, ": ", table.substr(table.find("Mem:"))));
}

std::string command_falls_back_to_meminfo(std::string_view domain) {
  const Meminfo before = Meminfo::read();
  const Finished fell_back = run_shell_command({"--source", "auto", "--json"}, domain);
  const Meminfo after = Meminfo::read();
  const std::string_view json = fell_back.out;
  if (json.find("\"snapshot_source\":\"meminfo\"") == std::string_view::npos)
    fail(cat("ramglance --source auto --json says no \"snapshot_source\":\"meminfo\": ",
             quoted(json)));
  for (const JsonCounterpart& counterpart : counterparts) {
    const std::string misfit = misfit_with_meminfo(
        source_of(counterpart.field),
        static_cast<std::uint64_t>(json_number(json, counterpart.key)), before, after);
    if (!misfit.empty()) fail(cat(counterpart.key, ": ", misfit));
  }
  expect_equal("marketed_total_kib", planned_marketed_kib(),
               static_cast<std::uint64_t>(json_number(json, "marketed_total_kib")));
  note(cat("ramglance --source auto --json: ", json.substr(0, json.find('\n'))));
  return fell_back.err;
}

void command_fires_on_pressure(std::string_view domain) {
  // The trigger a process without CAP_SYS_RESOURCE may not set: exit 74.
  const Finished refused =
      run_shell_command({"--on-pressure", "some:150ms/1s"}, domain, ramglance::cli::exit_io_error);
  expect_equal("the refusal",
               std::string("ramglance: /proc/pressure/memory: the kernel refused the trigger "
                           "some:150ms/1s: Invalid argument: the kernel takes a window that is no "
                           "multiple of 2s only from a file opened with CAP_SYS_RESOURCE, which "
                           "this process lacks (even as root, it may)\n"),
               refused.err);

  // Hogs grow in a small memory cgroup, which reclaims into swap as they
  // charge, one after another until the event has ended the command. The
  // pressure lasts: the command may set its trigger after the first hog
  // began, and the kernel looks at an unprivileged trigger only when it
  // updates its averages, every 2 s (avg_triggers in kernel/sched/psi.c).
  constexpr std::uint64_t limit_bytes = std::uint64_t{32} << 20;
  constexpr auto patience = std::chrono::seconds(120);
  swap_on_zram_once();
  const std::uint64_t swap_bytes = Meminfo::read().kib("SwapFree") * 1024;
  const MemoryCgroup cgroup("shell-pressure", limit_bytes);
  const auto stall_before = ramglance::read_memory_pressure();
  if (!stall_before) fail("cannot read /proc/pressure/memory");
  // The event and five of the polls that follow it within its window.
  constexpr std::size_t lines = 6;
  ShellCommand watch({"--on-pressure", "some:10ms/2s", "--poll", "100ms", "--count", "6", "--json"},
                     domain);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int hogs = 0;
  while (watch.running() && std::chrono::steady_clock::now() < deadline) {
    MemoryHog hog(cgroup);
    ++hogs;
    while (watch.running() && hog.held() < limit_bytes + swap_bytes / 2)
      hog.grow(std::size_t{1} << 20);
  }
  if (watch.running()) {
    const auto stall_now = ramglance::read_memory_pressure();
    fail(cat(watch.text(), " saw no event in ", patience.count(), " s of ", hogs,
             " hogs swapping; some stall grew ",
             stall_now ? stall_now->some.total_us - stall_before->some.total_us : 0, " us"));
  }
  const Finished fired = watch.wait();
  const auto stall_after = ramglance::read_memory_pressure();
  if (fired.status != 0) fail(cat(watch.text(), " exited with ", fired.status, ": ", fired.err));
  if (!stall_after) fail("cannot read /proc/pressure/memory");
  const std::string_view burst = fired.out;
  if (std::ranges::count(burst, '\n') != lines || !burst.ends_with('\n'))
    fail(cat("not ", lines, " lines: ", quoted(burst)));
  const std::string_view event = burst.substr(0, burst.find('\n') + 1);
  if (event.find("\"trigger\":\"some:10ms/2s\"") == std::string_view::npos ||
      event.find("\"source\":\"event\"") == std::string_view::npos)
    fail(cat("not an event of some:10ms/2s: ", quoted(event)));
  // Each poll a fresh snapshot, 100 ms on, all within the event's 2 s window.
  const long long event_second = json_number(event, "monotonic");
  for (std::size_t at = event.size(); at != burst.size(); at = burst.find('\n', at) + 1) {
    const std::string_view poll = burst.substr(at, burst.find('\n', at) + 1 - at);
    if (poll.find("\"source\":\"poll\"") == std::string_view::npos ||
        json_number(poll, "monotonic") - event_second > 2)
      fail(cat("not a poll within the event's window: ", quoted(poll)));
  }
  expect_equal("usable_total_kib", read_field(size_field),
               static_cast<std::uint64_t>(json_number(event, "usable_total_kib")));
  const auto total_us = static_cast<std::uint64_t>(json_number(event, "total_us"));
  if (total_us < stall_before->some.total_us || total_us > stall_after->some.total_us)
    fail(cat("the event's total_us ", total_us, " lies outside ", stall_before->some.total_us,
             " to ", stall_after->some.total_us, " around it"));
  note(cat(hogs == 1 ? "one hog: " : cat(hogs, " hogs: "), burst.substr(0, burst.size() - 1)));
}

}  // namespace guest
