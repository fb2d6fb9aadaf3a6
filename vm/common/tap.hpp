// The guest's checks and the KTAP stream it prints for the host to read.
#pragma once

#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace guest {

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// A check reports a fault by throwing; the message becomes its diagnostic.
[[noreturn]] inline void fail(const std::string& diagnostic) {
  throw std::runtime_error(diagnostic);
}

template <class Expected, class Got>
void expect_equal(std::string_view what, const Expected& expected, const Got& got) {
  if (!(expected == got)) fail(cat(what, ": expected ", expected, ", got ", got));
}

// Adds a line of context that is printed with the check's result, pass or fail.
void note(const std::string& text);

struct Check {
  protocol::CheckName name;
  std::function<void()> run;
  // A setup step prepares what the checks after it need and is no check
  // itself: it prints no result, and if it fails the guest bails out.
  bool setup = false;
};

// Prints the KTAP version line and the plan, then runs the steps in order
// with one result per check, and last a line with how many checks failed.
// Throws if a setup step fails. A step that needs an option `unmet`
// (ramglance.unmet's value) lists is not run: a check is reported skipped,
// with the options, a setup step passed over.
void run_checks(std::span<const Check> steps, std::string_view unmet = "");

// Writes one whole line with a single write, so that nothing else on the
// console can land inside it.
void print_line(std::string_view line);

}  // namespace guest
