#include "command.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "render.hpp"
#include "textfile.hpp"

namespace ramglance::cli {

const std::string_view help_text = R"(NAME
    ramglance - show the memory reports of the ramglance kernel module

SYNOPSIS
    ramglance [--json] [--compare | --source SOURCE]
              [--watch SECONDS [--count N]] [--proc DIR]
    ramglance --raw [--watch SECONDS [--count N]] [--proc DIR]
    ramglance --on-pressure TRIGGER [--poll INTERVAL] [--count N] [--json]
              [--source SOURCE] [--proc DIR]
    ramglance --openmetrics [--output FILE] [--source SOURCE] [--proc DIR]
    ramglance --openmetrics --output FILE {--watch SECONDS | --on-pressure
              TRIGGER [--poll INTERVAL]} [--count N] [--source SOURCE]
              [--proc DIR]
    ramglance --help | --version

DESCRIPTION
    The ramglance module publishes four one-line reports at the proc root.
    ramglance reads them and shows their seven values: the usable total RAM
    and the marketed size beside it, free RAM, available memory, file-backed
    and anonymous memory on the LRU lists, and free swap.

    By default it prints a short table laid out as free -h lays out its own,
    each value rounded as free -h rounds it: at most three digits and the
    unit that suits it, B, Ki, Mi, Gi, Ti or Pi, in powers of 1024. Column
    headings are single words, so that awk can take the columns apart. The
    reports are checked strictly: a line that departs from the module's
    format is an error, never a guessed value.

OPTIONS
    --json
        Print each snapshot as one JSON object on one line, every value an
        exact count of KiB: {"usable_total_kib":7864320,...}.

    --raw
        Print the four report lines exactly as the module writes them, in the
        order of FILES below.

    --compare
        Show each value beside its counterpart in /proc/meminfo and the
        difference, ramglance minus meminfo. The two are read moments apart,
        so small differences are normal. The marketed size has no
        counterpart. With --json each value becomes an object such as
        {"ramglance":1234567,"meminfo":1234559,"difference":8}.

    --watch SECONDS
        Show a snapshot every SECONDS (from 0.001 to 1e9, such as 0.5 or 2)
        until interrupted. Tables and raw lines are separated by a blank
        line; JSON gives one line per snapshot, which starts with the time it
        was taken: "realtime", UTC as in 2026-01-31T12:00:00.123456789Z, and
        "monotonic", seconds since boot as in 1234.567890123. The reports stay
        open between snapshots, and the marketed size is read only once.

    --on-pressure TRIGGER
        Show a snapshot each time memory pressure fires TRIGGER, a trigger
        of the kernel's pressure stall information (PSI) registered on
        DIR/pressure/memory: some or full, then the stall time that fires it
        within a window, as some:150ms/2s or full:500ms/2s. some counts the
        time at least one task waited for memory, full the time all did at
        once; times are whole numbers with us, ms or s. The kernel fires a
        trigger at most once a window, and takes windows up to 10s, on 6.1
        kernels from 500ms; without CAP_SYS_RESOURCE only a multiple of 2s.
        Each snapshot starts with its time, as for --watch, the trigger and
        the avg10 (percent) and total (microseconds) figures of the
        trigger's line in DIR/pressure/memory: with --json
        "trigger":"some:150ms/2s","pressure":{"avg10":1.23,"total_us":4567}
        before the values, otherwise a line before the table. When standard
        error is a terminal, it says there once that the trigger is set and
        that it waits.

    --poll INTERVAL
        With --on-pressure, also take a snapshot every INTERVAL after each
        event until the trigger's window ends, then wait for the next event,
        reading nothing meanwhile: a whole number with us, ms or s, from 1ms
        to less than the window, such as 10ms or 100ms. The polls keep to
        their ticks, counted from the event: a snapshot that runs past a
        tick skips it rather than fall behind. With --json each line then
        says which it is, "source":"event" or "source":"poll", and
        "skipped":N, the ticks left out just before it (on an event's line,
        those at the end of the burst before); a table's line of the
        trigger ends with source=poll skipped=N. --count counts the polls.

    --count N
        With --watch or --on-pressure, stop after N snapshots.

    --openmetrics
        Print the values in the OpenMetrics text format, each a gauge in
        bytes with its # HELP, # TYPE and # UNIT lines, ramglance_free_bytes
        and so on, the marketed size as ramglance_marketed_total_bytes, then
        ramglance_snapshot_timestamp_seconds, the Unix time the values were
        read, by which a collector tells a stale file; the exposition ends
        with # EOF.

    --output FILE
        With --openmetrics, replace FILE at once with each exposition, as a
        textfile collector wants it: written to a hidden temporary file in
        FILE's directory, then renamed over FILE. A FILE that exists and is
        no regular file (a device node, FIFO, socket or directory) is refused
        and left as it is; a symbolic link is replaced itself, never
        followed. --watch and --on-pressure need it with --openmetrics, and
        then write the first exposition at start, before any event.

    --proc DIR
        Read the reports, and meminfo, from DIR instead of /proc.

    --source SOURCE
        Where the values come from, module, meminfo or auto: the module's
        reports (module, the default), DIR/meminfo alone (meminfo), or the
        reports where all four open and DIR/meminfo where they do not (auto),
        as where the module is not loaded or SELinux denies this domain its
        reports; auto then says why on stderr. From meminfo the values are its
        MemTotal, MemFree, MemAvailable, Active(file) + Inactive(file),
        Active(anon) + Inactive(anon) and SwapFree, the marketed size worked
        out from MemTotal by the module's rule. With meminfo or auto the table
        ends with "Source: meminfo" where it read meminfo, each JSON line
        carries "snapshot_source":"module" or "meminfo", and the exposition
        ramglance_source_info{source="..."} 1. --raw and --compare need the
        module's reports.

    -h, --help
        Print this text and exit.

    --version
        Print the version and exit.

    An option's value may also follow an equals sign, --watch=0.5, and a
    long option may be shortened while it stays unambiguous: --comp. After
    -- nothing is an option.

EXIT STATUS
    0   the reports were read and shown
    1   the ramglance module is not loaded: none of its entries exists
    2   a report is malformed or holds a number out of range
    64  bad usage: an unknown option, a missing or invalid value
    74  a file could not be opened or read for another reason (permissions,
        DIR missing, one entry missing while others exist, an entry that is
        no regular file, no meminfo for --compare), the kernel has no PSI
        or refused the trigger, the pressure file reported an error, or the
        output could not be written or is no regular file

FILES
    /proc/ramglance      Fr:FREE,Av:AVAILABLE,Fc:FILE_LRU
    /proc/meminfo_sw     Sf:SWAP_FREE,As:ANON_LRU
    /proc/meminfo_size   USABLE_TOTAL
    /proc/meminfo_spec   MemTotal:       MARKETED_TOTAL KB
    /proc/meminfo        the kernel's own report, for --compare and --source
    The module's numbers are counts of KiB, whatever their unit says.
    /proc/pressure/memory  memory pressure, for --on-pressure

EXAMPLES
    ramglance
    ramglance --compare
    ramglance --source auto --json
    ramglance --json | jq .available_kib
    ramglance --watch 1 --count 60 --json >memory.jsonl
    ramglance --on-pressure some:150ms/2s --json
    ramglance --on-pressure some:150ms/2s --poll 10ms --json
    ramglance --openmetrics --watch 15 \
        --output /var/lib/prometheus/node-exporter/ramglance.prom
)";

const std::string_view version_text = "ramglance " RAMGLANCE_VERSION "\n";

ExitStatus exit_status(Errc code) {
  switch (code) {
    case Errc::not_loaded:
      return exit_not_loaded;
    case Errc::malformed:
    case Errc::out_of_range:
      return exit_malformed;
    case Errc::unreadable:
    case Errc::no_psi:
    case Errc::trigger_refused:
      break;
  }
  return exit_io_error;
}

namespace {

// The moment of a snapshot in UTC, to join with other logs, as 2026-01-31T12:00:00.123456789Z,
// on a clock that never steps, to plot, as 1234.567890123 seconds since boot, and as the Unix
// time in seconds a scraper compares with its own, 1769860800.123.
struct Stamp {
  std::string realtime;
  std::string monotonic;
  std::string unix_seconds;
  std::chrono::steady_clock::time_point taken;
};

Stamp now() {
  timespec realtime;
  ::clock_gettime(CLOCK_REALTIME, &realtime);
  const auto taken = std::chrono::steady_clock::now();
  const auto since_boot =
      std::chrono::duration_cast<std::chrono::nanoseconds>(taken.time_since_epoch());
  tm utc;
  ::gmtime_r(&realtime.tv_sec, &utc);
  char utc_text[48], monotonic_text[48], unix_text[48];
  std::snprintf(utc_text, sizeof utc_text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, realtime.tv_nsec);
  std::snprintf(monotonic_text, sizeof monotonic_text, "%lld.%09lld",
                static_cast<long long>(since_boot.count() / 1000000000),
                static_cast<long long>(since_boot.count() % 1000000000));
  std::snprintf(unix_text, sizeof unix_text, "%lld.%03ld",
                static_cast<long long>(realtime.tv_sec), realtime.tv_nsec / 1000000);
  return {utc_text, monotonic_text, unix_text, taken};
}

std::string json_stamp(const Stamp& stamp) {
  return "\"realtime\":\"" + stamp.realtime + "\",\"monotonic\":" + stamp.monotonic;
}

// JSON members that go just inside the object's '{'.
void insert_members(std::string& json, const std::string& members) {
  json.insert(1, members + ',');
}

// SNAPSHOT as OPTIONS ask, read from SOURCE: a table says it where that is not the module, JSON
// and OpenMetrics wherever --source gave the choice.
Result<std::string> render(const Snapshot& snapshot, DataSource source, const Stamp& stamp,
                           const Options& options) {
  const bool chosen = options.source != SourceChoice::module;
  if (options.compare) {
    const auto meminfo = read_meminfo(options.proc_dir);
    if (!meminfo) return std::unexpected(meminfo.error());
    return options.output == Output::json ? render_compare_json(snapshot, *meminfo)
                                          : render_compare_table(snapshot, *meminfo);
  }
  switch (options.output) {
    case Output::json: {
      std::string json = render_json(snapshot);
      if (chosen) insert_members(json, source_json(source));
      return json;
    }
    case Output::raw:
      return report_lines(snapshot);
    case Output::openmetrics:
      return render_openmetrics(snapshot, stamp.unix_seconds,
                                chosen ? std::optional(source) : std::nullopt);
    case Output::table:
      break;
  }
  std::string table = render_table(snapshot);
  if (source != DataSource::module) table += source_table_line(source);
  return table;
}

// Writes TEXT to OUT at once, or says on ERR why it could not.
bool write(std::ostream& out, std::string_view text, std::ostream& err) {
  errno = 0;
  out << text << std::flush;
  if (out) return true;
  const int error = errno;
  err << "ramglance: cannot write the output"
      << (error != 0 ? ": " + std::system_category().message(error) : "") << '\n';
  return false;
}

// Shows one snapshot's TEXT, the SHOWN-th: into the output file, or after a separator on OUT.
bool show(const Options& options, std::uint64_t shown, std::string_view text, std::ostream& out,
          std::ostream& err) {
  if (!options.output_file.empty()) return replace_file(options.output_file, text, err);
  if (shown > 0 && options.output != Output::json && !write(out, "\n", err)) return false;
  return write(out, text, err);
}

ExitStatus fail(const Error& error, std::ostream& err) {
  err << "ramglance: " << error.message << '\n';
  return exit_status(error.code);
}

}  // namespace

ExitStatus watch_pressure(const Options& options, const Reader& reader, const PressureWatch& watch,
                          std::ostream& out, std::ostream& err, BurstClock& clock) {
  // A file is there from the start, with the values as they are, not only after the first
  // event: a scraper of an idle machine finds it, and its timestamp says when it was read.
  if (!options.output_file.empty()) {
    const Stamp stamp = now();
    const auto snapshot = reader.snapshot();
    if (!snapshot) return fail(snapshot.error(), err);
    auto text = render(*snapshot, reader.source(), stamp, options);
    if (!text) return fail(text.error(), err);
    if (!show(options, 0, *text, out, err)) return exit_io_error;
  }
  // Without --poll the burst is the event alone.
  PressureBurst burst(watch, reader, options.poll.value_or(std::chrono::microseconds(0)), clock);
  const auto figures_file = PressureFile::open(options.proc_dir);
  if (!figures_file) return fail(figures_file.error(), err);
  for (std::uint64_t shown = 0; shown != options.count;) {
    const auto reading = burst.next();
    if (!reading) return fail(reading.error(), err);
    if (reading->wake != Wake::pressure) return exit_ok;
    const Stamp stamp = now();
    const auto pressure = figures_file->read();
    if (!pressure) return fail(pressure.error(), err);
    const StallFigures& figures = pressure->of(watch.trigger().stall);
    auto text = render(reading->snapshot, reader.source(), stamp, options);
    if (!text) return fail(text.error(), err);
    if (options.output == Output::json) {
      std::string members = json_stamp(stamp) + ',' + pressure_json(watch.trigger(), figures);
      if (options.poll) members += ',' + burst_json(*reading);
      insert_members(*text, members);
    } else if (options.output == Output::table) {
      std::string line = stamp.realtime + ' ' + pressure_line(watch.trigger(), figures);
      if (options.poll) line += ' ' + burst_words(*reading);
      text->insert(0, line + '\n');
    }
    if (!show(options, shown++, *text, out, err)) return exit_io_error;
  }
  return exit_ok;
}

ExitStatus run(const Options& options, std::ostream& out, std::ostream& err) {
  const auto reader = Reader::open(options.proc_dir, options.source);
  if (!reader) return fail(reader.error(), err);
  if (reader->fallback()) {
    err << "ramglance: reading " << options.proc_dir
        << "/meminfo in place of the module's entries: " << reader->fallback()->message << '\n';
  }
  if (options.on_pressure) {
    const auto watch =
        PressureWatch::open(*options.on_pressure, options.proc_dir + "/pressure/memory");
    if (!watch) return fail(watch.error(), err);
    // An idle machine may fire no event for hours: someone at a terminal is told the watch is
    // set. A pipe or a log gets the snapshots alone.
    if (::isatty(STDERR_FILENO) == 1) {
      err << "ramglance: trigger " << trigger_text(watch->trigger()) << " set on " << watch->path()
          << ", waiting for memory pressure\n";
    }
    return watch_pressure(options, *reader, *watch, out, err);
  }

  std::chrono::steady_clock::time_point next;
  for (std::uint64_t shown = 0;;) {
    const Stamp stamp = now();
    // The beat starts at the first snapshot, so that stamps lie at least an interval apart.
    if (shown == 0) next = stamp.taken;
    const auto snapshot = reader->snapshot();
    if (!snapshot) return fail(snapshot.error(), err);
    auto text = render(*snapshot, reader->source(), stamp, options);
    if (!text) return fail(text.error(), err);
    if (options.watch && options.output == Output::json) insert_members(*text, json_stamp(stamp));
    if (!show(options, shown++, *text, out, err)) return exit_io_error;
    if (!options.watch || shown == options.count) return exit_ok;
    // Keep to the interval's beat, but do not rush to catch up after a stall.
    next = std::max(next + *options.watch, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
  }
}

ExitStatus command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  const auto options = parse_options(args);
  if (!options) {
    err << "ramglance: " << options.error() << "\nTry 'ramglance --help' for more information.\n";
    return exit_usage;
  }
  if (options->help || options->version) {
    return write(out, options->help ? help_text : version_text, err) ? exit_ok : exit_io_error;
  }
  return run(*options, out, err);
}

}  // namespace ramglance::cli
