// The command line, the input split at NUL bytes into arguments: parse_options never accepts what
// `ramglance --help` refuses, and gives the same verdict twice (getopt_long keeps global state).
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "options.hpp"

namespace {

using ramglance::cli::Options;
using ramglance::cli::Output;

// The options of --help, and the shortest abbreviation of each that names no other.
struct LongOption {
  std::string_view name;
  bool takes_value;
  std::size_t shortest;
};
constexpr std::array<LongOption, 12> long_options{{{"json", false, 1},
                                                   {"raw", false, 1},
                                                   {"openmetrics", false, 2},
                                                   {"compare", false, 3},
                                                   {"watch", true, 1},
                                                   {"on-pressure", true, 2},
                                                   {"poll", true, 3},
                                                   {"count", true, 3},
                                                   {"output", true, 2},
                                                   {"proc", true, 2},
                                                   {"help", false, 1},
                                                   {"version", false, 1}}};
enum OptionIndex : std::size_t {
  json,
  raw,
  openmetrics,
  compare,
  watch,
  on_pressure,
  poll,
  count,
  output,
  proc
};

// The long option ARG names as the help text describes it: in full, or shortened while it stays
// unambiguous; nullptr for none.
const LongOption* named(std::string_view arg) {
  const std::string_view name = arg.substr(0, arg.find('='));
  const LongOption* match = nullptr;
  for (const LongOption& option : long_options) {
    if (option.name == name) return &option;
    if (option.name.starts_with(name)) {
      if (match != nullptr) return nullptr;
      match = &option;
    }
  }
  return match;
}

// The output options ARGS name, their values and what follows "--" skipped.
std::set<std::string_view> outputs_named(const std::vector<std::string_view>& args) {
  std::set<std::string_view> outputs;
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (!args[i].starts_with("--")) continue;
    const LongOption* option = named(args[i].substr(2));
    if (option == nullptr) continue;
    if (option->takes_value && args[i].find('=') == std::string_view::npos) ++i;
    if (option->name == "json" || option->name == "raw" || option->name == "openmetrics") {
      outputs.insert(option->name);
    }
  }
  return outputs;
}

// The combinations the help text's synopsis and options refuse.
void check_allowed(const Options& options) {
  const bool repeated = options.watch || options.on_pressure;
  const bool bare = options.output == Output::raw || options.output == Output::openmetrics;
  fuzz::check(!(options.watch && options.on_pressure), "--watch with --on-pressure accepted");
  fuzz::check(!options.count || repeated, "--count without --watch or --on-pressure accepted");
  fuzz::check(
      !options.poll || (options.on_pressure && *options.poll >= std::chrono::milliseconds(1) &&
                        *options.poll < options.on_pressure->window),
      "--poll without --on-pressure, below 1ms or not within the window accepted");
  fuzz::check(!(options.compare && bare), "--compare with --raw or --openmetrics accepted");
  fuzz::check(!(options.on_pressure && (options.compare || options.output == Output::raw)),
              "--on-pressure with --compare or --raw accepted");
  fuzz::check(options.output_file.empty() || options.output == Output::openmetrics,
              "--output without --openmetrics accepted");
  fuzz::check(!(options.output == Output::openmetrics && repeated && options.output_file.empty()),
              "--openmetrics repeated without --output accepted");
  fuzz::check(!options.count || *options.count > 0, "--count 0 accepted");
  using namespace std::chrono_literals;
  // --watch takes seconds from 0.001 to 1e9; a double's 0.001 may come a nanosecond short.
  fuzz::check(!options.watch || (*options.watch >= 999'999ns && *options.watch <= 1'000'000'000s),
              "--watch outside 0.001 to 1e9 seconds accepted");
  fuzz::check(!options.proc_dir.empty(), "an empty --proc accepted");
}

bool same(const Options& a, const Options& b) {
  return a.output == b.output && a.compare == b.compare && a.watch == b.watch &&
         a.on_pressure == b.on_pressure && a.poll == b.poll && a.count == b.count &&
         a.output_file == b.output_file && a.proc_dir == b.proc_dir && a.help == b.help &&
         a.version == b.version;
}

// A command line the synopsis allows, built from the input's bytes, and the options it means:
// each option in full or abbreviated, its value after '=' or as the next argument, in any order.
std::pair<std::vector<std::string>, Options> allowed_command_line(FuzzedDataProvider& input) {
  std::vector<std::vector<std::string>> given;
  const auto give = [&](OptionIndex index, std::string value = {}) {
    const LongOption& option = long_options[index];
    const std::string name =
        "--" + std::string(option.name.substr(
                   0, input.ConsumeIntegralInRange(option.shortest, option.name.size())));
    if (!option.takes_value)
      given.push_back({name});
    else if (input.ConsumeBool())
      given.push_back({name + "=" + value});
    else
      given.push_back({name, value});
  };
  Options options;
  const auto mode = input.ConsumeIntegralInRange(0, 2);  // once, --watch, --on-pressure
  options.output = static_cast<Output>(input.ConsumeIntegralInRange(0, 3));
  if (mode == 2 && options.output == Output::raw) options.output = Output::table;
  // The output options are listed in the order of Output's values after table.
  if (options.output != Output::table)
    give(static_cast<OptionIndex>(static_cast<int>(options.output) - 1));
  options.compare = mode != 2 &&
                    (options.output == Output::table || options.output == Output::json) &&
                    input.ConsumeBool();
  if (options.compare) give(compare);
  if (mode == 1) {
    // Milliseconds from 1 to 1e12, as seconds with three decimals or in the exponent's form.
    const std::uint64_t ms =
        std::max<std::uint64_t>(1, fuzz::edgy_number(input, 1'000'000'000'000));
    options.watch = std::chrono::milliseconds(ms);
    give(watch, input.ConsumeBool()
                    ? std::to_string(ms / 1000) + "." + std::string(1, char('0' + ms / 100 % 10)) +
                          char('0' + ms / 10 % 10) + char('0' + ms % 10)
                    : std::to_string(ms) + "e-3");
  }
  if (mode == 2) {
    const std::uint64_t window = std::max<std::uint64_t>(1, fuzz::edgy_number(input, UINT32_MAX));
    const std::uint64_t threshold = std::max<std::uint64_t>(1, fuzz::edgy_number(input, window));
    const bool full = input.ConsumeBool();
    options.on_pressure = ramglance::PressureTrigger{
        full ? ramglance::Stall::full : ramglance::Stall::some,
        std::chrono::microseconds(threshold), std::chrono::microseconds(window)};
    give(on_pressure, std::string(full ? "full:" : "some:") + std::to_string(threshold) + "us/" +
                          std::to_string(window) + "us");
    if (window > 1000 && input.ConsumeBool()) {
      const std::uint64_t poll_us =
          std::max<std::uint64_t>(1000, fuzz::edgy_number(input, window - 1));
      options.poll = std::chrono::microseconds(poll_us);
      give(poll, std::to_string(poll_us) + "us");
    }
  }
  if (mode != 0 && input.ConsumeBool()) {
    options.count = std::max<std::uint64_t>(1, fuzz::edgy_number(input));
    give(count, std::to_string(*options.count));
  }
  if (options.output == Output::openmetrics && (mode != 0 || input.ConsumeBool())) {
    options.output_file = "metrics.prom";
    give(output, options.output_file);
  }
  if (input.ConsumeBool()) {
    options.proc_dir = "/proc2";
    give(proc, options.proc_dir);
  }
  for (std::size_t i = given.size(); i > 1; --i)
    std::swap(given[i - 1], given[input.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  std::vector<std::string> args;
  for (const auto& option : given) args.insert(args.end(), option.begin(), option.end());
  return {args, options};
}

// What the synopsis allows is accepted, with the values given.
void check_allowed_accepted(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto [strings, expected] = allowed_command_line(input);
  const std::vector<std::string_view> args(strings.begin(), strings.end());
  const auto parsed = ramglance::cli::parse_options(args);
  fuzz::check(parsed.has_value(),
              "an allowed command line refused: " + (parsed ? std::string() : parsed.error()));
  // --watch's seconds, a double, are as exact as its 53 bits.
  Options rounded = *parsed;
  if (rounded.watch && expected.watch &&
      std::chrono::abs(*rounded.watch - *expected.watch).count() <=
          1 + expected.watch->count() / 1'000'000'000'000'000)
    rounded.watch = expected.watch;
  fuzz::check(same(rounded, expected), "an allowed command line read as other options");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_allowed_accepted(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\0', begin), text.size());
    args.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  // Copies of the arguments for getopt_long, and the error message quoting one of them.
  const auto parsed = fuzz::allocating_at_most(4096, 8, size + 8 * args.size(),
                                               [&] { return ramglance::cli::parse_options(args); });
  const auto again = ramglance::cli::parse_options(args);
  fuzz::check(parsed.has_value() == again.has_value() &&
                  (parsed ? same(*parsed, *again) : parsed.error() == again.error()),
              "the same arguments parsed twice give two verdicts");
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refusal without a message");
    return 0;
  }
  fuzz::check(outputs_named(args).size() <= 1, "two of --json, --raw and --openmetrics accepted");
  if (!parsed->help && !parsed->version) check_allowed(*parsed);
  return 0;
}
