// The ramglance command, apart from main() so that it runs on any streams.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string_view>

#include "options.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance::cli {

// The exit statuses that scripts can rely on (64 and 74 as in sysexits.h).
enum ExitStatus : int {
  exit_ok = 0,
  exit_not_loaded = 1,
  exit_malformed = 2,
  exit_usage = 64,
  exit_io_error = 74,
};

ExitStatus exit_status(Errc code);

// The wait of an interval watch until its next snapshot is due, on the steady clock. A test may
// pass one of its own, to act between snapshots without waiting.
using Pause = std::function<void(std::chrono::steady_clock::time_point)>;

void sleep_until(std::chrono::steady_clock::time_point due);

// Shows the snapshots that OPTIONS ask for; errors go to ERR, and so does the note that a pressure
// watch is set when standard error is a terminal. A watch writing --output keeps going through
// failures to write that may heal; it ends with exit_io_error if its last snapshot was not
// written.
ExitStatus run(const Options& options, std::ostream& out, std::ostream& err,
               const Pause& pause = sleep_until);

// Shows READER's snapshot at each of WATCH's events, and with --poll at each tick to the end of
// the event's window, as OPTIONS ask, until it has shown their count or the watch is stopped.
// CLOCK keeps the ticks.
ExitStatus watch_pressure(const Options& options, const Reader& reader, const PressureWatch& watch,
                          std::ostream& out, std::ostream& err,
                          BurstClock& clock = steady_burst_clock());

// The whole command: ARGS are the arguments after the program name.
ExitStatus command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace ramglance::cli
