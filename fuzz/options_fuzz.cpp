// The command line, the input split at NUL bytes into arguments: parse_options never accepts what
// `ramglance --help` refuses, and gives the same verdict twice (getopt_long keeps global state).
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

struct LongOption {
  std::string_view name;
  bool takes_value;
};
constexpr std::array<LongOption, 12> long_options{{{"json", false},
                                                   {"raw", false},
                                                   {"openmetrics", false},
                                                   {"compare", false},
                                                   {"watch", true},
                                                   {"on-pressure", true},
                                                   {"poll", true},
                                                   {"count", true},
                                                   {"output", true},
                                                   {"proc", true},
                                                   {"help", false},
                                                   {"version", false}}};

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
  fuzz::check(!options.proc_dir.empty(), "an empty --proc accepted");
}

bool same(const Options& a, const Options& b) {
  return a.output == b.output && a.compare == b.compare && a.watch == b.watch &&
         a.on_pressure == b.on_pressure && a.poll == b.poll && a.count == b.count &&
         a.output_file == b.output_file && a.proc_dir == b.proc_dir && a.help == b.help &&
         a.version == b.version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
