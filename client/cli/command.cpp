#include "command.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "render.hpp"

namespace ramglance::cli {

const std::string_view help_text = R"(NAME
    ramglance - show the memory reports of the ramglance kernel module

SYNOPSIS
    ramglance [--json | --raw] [--compare] [--watch SECONDS [--count N]]
              [--proc DIR]
    ramglance --help

DESCRIPTION
    The ramglance module publishes four one-line reports at the proc root.
    ramglance reads them and shows their seven values: the usable total RAM
    and the marketed size beside it, free RAM, available memory, file-backed
    and anonymous memory on the LRU lists, and free swap.

    By default it prints a short table in which each value has the unit that
    suits it, as free -h does: B, Ki, Mi, Gi, Ti, Pi, Ei or Zi, in powers of
    1024. The reports are checked strictly: a line that departs from the
    module's format is an error, never a guessed value.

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
        Show a snapshot every SECONDS (above 0, such as 0.5 or 2) until
        interrupted. Tables and raw lines are separated by a blank line; JSON
        gives one line per snapshot. The reports stay open between
        snapshots.

    --count N
        With --watch, stop after N snapshots.

    --proc DIR
        Read the reports, and meminfo, from DIR instead of /proc.

    -h, --help
        Print this text and exit.

    An option's value may also follow an equals sign: --watch=0.5.

EXIT STATUS
    0   the reports were read and shown
    1   a report is missing: the ramglance module is not loaded
    2   a report is malformed or holds a number out of range
    64  bad usage: an unknown option, a missing or invalid value
    74  a file could not be opened or read for another reason (permissions,
        DIR missing, no meminfo for --compare), or the output could not be
        written

FILES
    /proc/ramglance      Fr:FREE,Av:AVAILABLE,Fc:FILE_LRU
    /proc/meminfo_sw     Sf:SWAP_FREE,As:ANON_LRU
    /proc/meminfo_size   USABLE_TOTAL
    /proc/meminfo_spec   MemTotal:       MARKETED_TOTAL KB
    /proc/meminfo        the kernel's own report, for --compare
    Every number is a count of KiB, whatever its unit says.

EXAMPLES
    ramglance
    ramglance --compare
    ramglance --json | jq .available_kib
    ramglance --watch 1 --count 60 --json >memory.jsonl
)";

ExitStatus exit_status(Errc code) {
  switch (code) {
    case Errc::not_loaded:
      return exit_not_loaded;
    case Errc::malformed:
    case Errc::out_of_range:
      return exit_malformed;
    case Errc::unreadable:
      break;
  }
  return exit_io_error;
}

namespace {

Result<std::string> render(const Reader& reader, const Options& options) {
  const auto snapshot = reader.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  if (options.compare) {
    const auto meminfo = read_meminfo(options.proc_dir);
    if (!meminfo) return std::unexpected(meminfo.error());
    return options.output == Output::json ? render_compare_json(*snapshot, *meminfo)
                                          : render_compare_table(*snapshot, *meminfo);
  }
  switch (options.output) {
    case Output::json:
      return render_json(*snapshot);
    case Output::raw:
      return report_lines(*snapshot);
    case Output::table:
      break;
  }
  return render_table(*snapshot);
}

}  // namespace

ExitStatus run(const Options& options, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const Error& error) {
    err << "ramglance: " << error.message << '\n';
    return exit_status(error.code);
  };
  const auto reader = Reader::open(options.proc_dir);
  if (!reader) return fail(reader.error());

  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t shown = 0;;) {
    const auto text = render(*reader, options);
    if (!text) return fail(text.error());
    if (shown++ > 0 && options.output != Output::json) out << '\n';
    out << *text << std::flush;
    if (!out) {
      err << "ramglance: cannot write the output\n";
      return exit_io_error;
    }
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
  if (options->help) {
    out << help_text << std::flush;
    return out ? exit_ok : exit_io_error;
  }
  return run(*options, out, err);
}

}  // namespace ramglance::cli
