#include "command.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "help.hpp"
#include "render.hpp"
#include "textfile.hpp"

namespace ramglance::cli {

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

// FIRST and SECOND, JSON members either of which may be none, as one list.
std::string joined_members(std::string first, std::string_view second) {
  if (!first.empty() && !second.empty()) first += ',';
  return first += second;
}

// SNAPSHOT as OPTIONS ask, read from SOURCE: a table says it where that is not the module, JSON
// and OpenMetrics wherever --source gave the choice. JSON_MEMBERS open a JSON object.
Result<std::string> render(const Snapshot& snapshot, DataSource source, const Stamp& stamp,
                           const Options& options, const std::string& json_members = {}) {
  const bool chosen = options.source != SourceChoice::module;
  if (options.compare) {
    const auto meminfo = read_meminfo(options.proc_dir);
    if (!meminfo) return std::unexpected(meminfo.error());
    return options.output == Output::json ? render_compare_json(snapshot, *meminfo, json_members)
                                          : render_compare_table(snapshot, *meminfo);
  }
  switch (options.output) {
    case Output::json:
      return render_json(snapshot,
                         chosen ? joined_members(json_members, source_json(source)) : json_members);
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
    std::string members;
    if (options.output == Output::json) {
      members = json_stamp(stamp) + ',' + pressure_json(watch.trigger(), figures);
      if (options.poll) members += ',' + burst_json(*reading);
    }
    auto text = render(reading->snapshot, reader.source(), stamp, options, members);
    if (!text) return fail(text.error(), err);
    if (options.output == Output::table) {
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
  if (!reader && reader.error().code == Errc::not_loaded) {
    // Most devices of a fleet lack the module: say how to read them all the same.
    Error error = reader.error();
    error.message += " (--source auto reads " + options.proc_dir + "/meminfo in its place)";
    return fail(error, err);
  }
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
    auto text =
        render(*snapshot, reader->source(), stamp, options,
               options.watch && options.output == Output::json ? json_stamp(stamp) : std::string());
    if (!text) return fail(text.error(), err);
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
