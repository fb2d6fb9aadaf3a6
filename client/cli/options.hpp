// The command line of ramglance, parsed into what to show and how often.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ramglance/ramglance.hpp"

namespace ramglance::cli {

enum class Output { table, json, raw, openmetrics };

struct Options {
  Output output = Output::table;
  bool compare = false;
  std::optional<std::chrono::nanoseconds> watch;  // the interval between snapshots
  std::optional<PressureTrigger> on_pressure;     // a snapshot at each of its events instead
  std::optional<std::chrono::microseconds> poll;  // with it: and every so often to the window's end
  std::optional<std::uint64_t> count;             // with either: how many snapshots in all
  std::string output_file;                        // for openmetrics: replaced whole, or stdout
  std::string proc_dir = "/proc";
  SourceChoice source = SourceChoice::module;
  bool help = false;
  bool version = false;
};

// ARGS are the arguments after the program name, parsed by getopt_long (so not from several
// threads at once); the error says what is wrong with them.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

}  // namespace ramglance::cli
