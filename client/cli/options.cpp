/*
 * Turns the argument list into an Options value or a one-sentence error for the caller to print.
 * Parsing goes in two stages: a getopt_long loop takes the options one by one, with set_value()
 * checking each value by itself, and then the finished set is checked for combinations that make
 * no sense, so the order of options on the command line does not matter to those checks. The first
 * error found ends the parse, and nothing is printed here. getopt_long keeps its position in
 * global variables, which are reset at the start of each parse.
 */
#include "options.hpp"

#include <getopt.h>

#include <array>
#include <charconv>
#include <vector>

#include "decimal.hpp"

namespace ramglance::cli {

namespace {

using namespace std::chrono_literals;

// Takes the whole of TEXT as decimal digits or gives nothing. from_chars skips no spaces and
// accepts no plus sign, and for an unsigned type no minus sign either.
std::optional<std::uint64_t> parse_whole(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error covers empty text and numbers past 64 bits; the end pointer covers trailing
  // characters, as in "12x", where from_chars succeeds with 12 but stops at the x.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// From a millisecond, below which polling a proc file only spins, to about 31 years.
std::optional<std::chrono::nanoseconds> parse_interval(std::string_view text) {
  const auto seconds = detail::parse_decimal(text);
  // Written as a negated range and not as two "outside" tests, so that a NaN, for which every
  // comparison is false, would be refused as well.
  if (!seconds || !(*seconds >= 1e-3 && *seconds <= 1e9)) return std::nullopt;
  // The upper bound keeps this conversion in range: 1e9 seconds are 1e18 ns, below the roughly
  // 9.2e18 that 64 signed bits hold. A fraction of a nanosecond is cut off; 0.5 becomes 500000000
  // ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*seconds));
}

// The values getopt_long returns for the long options. They must differ from each other, from ':'
// and '?', which report errors, and from 0, which parse_options() uses for "no output option yet".
// Only 'h' is also a short option, so -h and --help arrive as the same value.
enum : int { json = 'j', raw = 'r', openmetrics = 'm', compare = 'c', watch = 'w', count = 'n' };
enum : int { on_pressure = 'e', poll = 'l', output = 'o', proc = 'p', help = 'h', version = 'V' };
enum : int { source = 's' };

// With a null flag pointer in each row, getopt_long returns the row's last member. The row of
// nulls marks the end for getopt_long and must stay last; the loops over this table skip it by its
// null name. A new option needs the array size raised too.
constexpr std::array<option, 14> long_options{{
    {"json", no_argument, nullptr, json},
    {"raw", no_argument, nullptr, raw},
    {"openmetrics", no_argument, nullptr, openmetrics},
    {"compare", no_argument, nullptr, compare},
    {"watch", required_argument, nullptr, watch},
    {"on-pressure", required_argument, nullptr, on_pressure},
    {"poll", required_argument, nullptr, poll},
    {"count", required_argument, nullptr, count},
    {"output", required_argument, nullptr, output},
    {"proc", required_argument, nullptr, proc},
    {"source", required_argument, nullptr, source},
    {"help", no_argument, nullptr, help},
    {"version", no_argument, nullptr, version},
    {nullptr, 0, nullptr, 0},
}};

// The long name of the option getopt_long returns as VALUE.
std::string name_of(int value) {
  for (const option& o : long_options) {
    if (o.name != nullptr && o.val == value) return std::string("--") + o.name;
  }
  return "-h";
}

// Why getopt_long refused ARG, which starts with "--": no such option, or the prefix of several.
std::string unknown_long_option(std::string_view arg) {
  // Drops the dashes and any "=value", so "--comp=1" gives "comp". Without an equals sign find()
  // returns npos, and the huge length that results is clamped by substr() to the rest of ARG.
  const std::string_view name = arg.substr(2, arg.find('=') - 2);
  std::string matches;
  for (const option& o : long_options) {
    if (o.name != nullptr && std::string_view(o.name).starts_with(name)) {
      matches += (matches.empty() ? "" : ", ") + std::string("--") + o.name;
    }
  }
  // A comma is there only if two names or more were joined: "--co" gives "--compare, --count" and
  // is ambiguous, while "--x" matches none and is unknown.
  if (matches.find(',') != std::string::npos) {
    return "ambiguous option '" + std::string(arg) + "': " + matches;
  }
  return "unknown option '" + std::string(arg) + "'";
}

// Sets the option with a value from VALUE, or says why it cannot.
std::optional<std::string> set_value(int which, std::string_view value, Options& options) {
  // The tail shared by the messages below. It copies VALUE, so the message does not depend on the
  // argument strings, which are gone once parse_options() returns.
  const std::string got = ", got '" + std::string(value) + "'";
  switch (which) {
    case proc:
      if (value.empty()) return "--proc: expected a directory, got ''";
      options.proc_dir = value;
      break;
    case source:
      if (value == "module") {
        options.source = SourceChoice::module;
      } else if (value == "meminfo") {
        options.source = SourceChoice::meminfo;
      } else if (value == "auto") {
        // The enumerator has another name than the option's value because auto is a keyword in
        // C++.
        options.source = SourceChoice::either;
      } else {
        return "--source: expected module, meminfo or auto" + got;
      }
      break;
    case output:
      if (value.empty()) return "--output: expected a file, got ''";
      options.output_file = value;
      break;
    case watch:
      // An option given twice keeps its last value, here as in the other cases. A failed parse
      // leaves this empty, which is harmless because the error makes the caller drop the whole
      // Options.
      options.watch = parse_interval(value);
      if (!options.watch) return "--watch: expected a number of seconds from 0.001 to 1e9" + got;
      break;
    case on_pressure: {
      auto trigger = parse_pressure_trigger(value);
      if (!trigger) {
        return "--on-pressure: expected some or full, ':', a threshold, '/' and a window, each "
               "time with us, ms or s, such as some:150ms/2s" +
               got + ": " + trigger.error().message;
      }
      options.on_pressure = *trigger;
      break;
    }
    case poll:
      // As for --watch, a proc file polled more often than each millisecond only spins.
      options.poll = parse_pressure_time(value).value_or(0us);
      // One test refuses both a time that is too short and text that is no time at all, which
      // value_or() has turned into 0us. The upper limit depends on the trigger's window, which may
      // come later on the command line, so parse_options() checks it at the end.
      if (*options.poll < 1ms) {
        return "--poll: expected a time from 1ms, a whole number with us, ms or s, such as 10ms" +
               got;
      }
      break;
    default:
      // Reached for --count alone. A new option that takes a value needs its own case above, or
      // its text would be read as a count here.
      options.count = parse_whole(value);
      // Zero must not get through: the interval loop in run() compares the count only after it has
      // shown a snapshot, so it would go on past 0 without stopping.
      if (!options.count || *options.count == 0) {
        return "--count: expected a whole number above 0" + got;
      }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  // getopt_long wants a C argv of its own, which it may permute.
  std::vector<std::string> strings{"ramglance"};
  // All strings have to be in place before their addresses are taken below, since a growing vector
  // moves them and the pointers in argv would dangle. Later optarg points into them as well.
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  // A C argv ends with a null pointer that argc does not count.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(strings.size());

  Options options;
  int output_option = 0;  // the option that chose a non-table output
  optind = 0;             // glibc: start afresh, as if never called
  // Keeps getopt_long from printing its own messages to standard error; the errors are worded here
  // and returned.
  opterr = 0;
  // The leading colon in ":h" makes a missing value come back as ':' and not as '?', so the two
  // can be told apart below.
  for (int got; (got = getopt_long(argc, argv.data(), ":h", long_options.data(), nullptr)) != -1;) {
    std::optional<std::string> error;
    switch (got) {
      case json:
      case raw:
      case openmetrics:
        // The same format twice is fine, but --json --raw is refused, naming both in the order
        // given.
        if (output_option != 0 && output_option != got) {
          error = name_of(output_option) + " and " + name_of(got) + " cannot be combined";
        }
        output_option = got;
        options.output = got == json  ? Output::json
                         : got == raw ? Output::raw
                                      : Output::openmetrics;
        break;
      case compare:
        options.compare = true;
        break;
      case help:
        options.help = true;
        break;
      case version:
        options.version = true;
        break;
      case watch:
      case on_pressure:
      case poll:
      case count:
      case output:
      case proc:
      case source:
        error = set_value(got, optarg, options);
        break;
      // Arises only when the option is the last argument. In "--watch --json" getopt_long takes
      // "--json" as the value, and parse_interval() then refuses it.
      case ':':
        error = name_of(optopt) + " needs a value";
        break;
      default:  // '?'
        if (optopt != 0) {
          error = std::string_view(argv[optind - 1]).starts_with("--")
                      ? name_of(optopt) + " takes no value"
                      : "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
        } else {
          // glibc leaves optopt at 0 for a long name that is unknown or ambiguous, and has already
          // stepped past the argument, hence the index before optind.
          error = unknown_long_option(argv[optind - 1]);
        }
    }
    if (error) return std::unexpected(std::move(*error));
  }
  // getopt_long has moved arguments that are no options to the end, so optind stands at the first
  // of them, if there is one.
  if (optind < argc) {
    return std::unexpected("unexpected argument '" + std::string(argv[optind]) + "'");
  }

  // Leaves before the checks of combinations, so "--help --count 3" shows the help. An error met
  // in the loop above still comes first.
  if (options.help || options.version) return options;
  const bool repeated = options.watch || options.on_pressure;
  if (options.watch && options.on_pressure) {
    return std::unexpected("--watch and --on-pressure cannot be combined");
  }
  if (options.count && !repeated) return std::unexpected("--count needs --watch or --on-pressure");
  // Has to precede the comparison with the window, which reads the trigger without testing that
  // there is one.
  if (options.poll && !options.on_pressure) return std::unexpected("--poll needs --on-pressure");
  // The trigger fires at most once a window; the polls fill the rest of it.
  if (options.poll && *options.poll >= options.on_pressure->window) {
    // The bound is exclusive: for a window of 2s, 2000ms is refused and 1999ms accepted.
    return std::unexpected(
        "--poll: " + pressure_time_text(*options.poll) + " is no shorter than the window of " +
        trigger_text(*options.on_pressure) + ", so no poll would fall within it");
  }
  // Raw lines are the module's alone, and the exposition has no place for a counterpart.
  const bool bare = options.output == Output::raw || options.output == Output::openmetrics;
  // A bare format can only have come from an option, so output_option is set and has a name.
  // --compare with --json passes.
  if (options.compare && bare) {
    return std::unexpected("--compare cannot be combined with " + name_of(output_option));
  }
  // Both show the module's own reports, which /proc/meminfo cannot stand in for.
  if (options.source != SourceChoice::module &&
      (options.compare || options.output == Output::raw)) {
    return std::unexpected((options.compare ? std::string("--compare") : name_of(output_option)) +
                           " needs the module's entries: it cannot be combined with --source " +
                           (options.source == SourceChoice::meminfo ? "meminfo" : "auto"));
  }
  if (options.on_pressure && (options.compare || options.output == Output::raw)) {
    return std::unexpected("--on-pressure cannot be combined with " +
                           (options.compare ? std::string("--compare") : name_of(output_option)));
  }
  if (!options.output_file.empty() && options.output != Output::openmetrics) {
    return std::unexpected("--output needs --openmetrics");
  }
  // One exposition a file: a stream of them, each ending with # EOF, is none a scraper takes.
  if (options.output == Output::openmetrics && repeated && options.output_file.empty()) {
    // Exactly one of the two is set at this point, as the first check refused both together, so
    // naming the other one when --watch is absent is right. A single exposition may still go to
    // standard output.
    return std::unexpected(std::string(options.watch ? "--watch" : "--on-pressure") +
                           " with --openmetrics needs --output");
  }
  // What run() can now count on: at most one of watch and on_pressure, a count above zero if there
  // is one, and a poll interval from 1ms to less than the trigger's window.
  return options;
}

}  // namespace ramglance::cli
