#include "options.hpp"

#include <charconv>

namespace ramglance::cli {

namespace {

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::nanoseconds> parse_interval(std::string_view text) {
  // Up to about 31 years, so that the interval fits in nanoseconds.
  constexpr double longest = 1e9;
  const auto seconds = parse_whole<double>(text);
  if (!seconds || !(*seconds > 0 && *seconds <= longest)) return std::nullopt;
  const auto interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
  if (interval.count() == 0) return std::nullopt;
  return interval;
}

// Sets the option NAME (--watch, --count or --proc) from VALUE, or says why it cannot.
std::optional<std::string> set_value(std::string_view name, std::string_view value,
                                     Options& options) {
  const std::string got = ", got '" + std::string(value) + "'";
  if (name == "--proc") {
    options.proc_dir = value;
  } else if (name == "--watch") {
    options.watch = parse_interval(value);
    if (!options.watch)
      return "--watch: expected a number of seconds above 0 and at most 1e9" + got;
  } else {
    options.count = parse_whole<std::uint64_t>(value);
    if (!options.count || *options.count == 0) {
      return "--count: expected a whole number above 0" + got;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  std::optional<std::string_view> output_option;  // the option that chose a non-table output
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> attached;  // the VALUE of --name=VALUE
    if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    std::optional<std::string> error;
    if (attached &&
        (name == "--json" || name == "--raw" || name == "--compare" || name == "--help")) {
      error = std::string(name) + " takes no value";
    } else if (name == "--json" || name == "--raw") {
      if (output_option && *output_option != name) {
        error = std::string(*output_option) + " and " + std::string(name) + " cannot be combined";
      }
      output_option = name;
      options.output = name == "--json" ? Output::json : Output::raw;
    } else if (name == "--compare") {
      options.compare = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else if (name == "--watch" || name == "--count" || name == "--proc") {
      if (attached || i + 1 < args.size()) {
        error = set_value(name, attached ? *attached : args[++i], options);
      } else {
        error = std::string(name) + " needs a value";
      }
    } else if (name.starts_with('-')) {
      error = "unknown option '" + std::string(name) + "'";
    } else {
      error = "unexpected argument '" + std::string(name) + "'";
    }
    if (error) return std::unexpected(std::move(*error));
  }

  if (options.help) return options;
  if (options.count && !options.watch) return std::unexpected("--count needs --watch");
  if (options.compare && options.output == Output::raw) {
    return std::unexpected("--compare cannot be combined with --raw");
  }
  return options;
}

}  // namespace ramglance::cli
