/*
 * Runs a list of steps and writes their outcome to standard output as KTAP. Each step's needs are
 * first held against the unmet options, which decides whether it runs at all. Notes a step leaves
 * through note() wait in a shared list until the step has ended, and print_line carries all
 * output.
 */
#include "tap.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "protocol.hpp"

namespace guest {

namespace {

std::vector<std::string> pending_notes;

void print_diagnostic(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // A trailing newline adds no empty line: "a\nb\n" gives "# a" and "# b". Empty text prints
    // nothing.
    auto end = rest.find('\n');
    print_line(cat("# ", rest.substr(0, end)));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
}

}  // namespace

void note(const std::string& text) { pending_notes.push_back(text); }

void print_line(std::string_view line) {
  std::string whole = cat(line, '\n');
  std::string_view left = whole;
  // Usually one pass; a short write continues from the first byte not yet written.
  while (!left.empty()) {
    ssize_t written = write(STDOUT_FILENO, left.data(), left.size());
    if (written <= 0) return;  // the console is gone; nobody would read it
    left.remove_prefix(written);
  }
}

void run_checks(std::span<const Check> steps, std::string_view unmet) {
  print_line(protocol::ktap_version);
  // Skipped checks count towards the plan, since they too print a numbered result.
  print_line(cat("1..", std::ranges::count(steps, false, &Check::setup)));
  int failed = 0;
  int number = 0;
  for (const Check& step : steps) {
    const std::vector<std::string_view> missing = protocol::unmet_options(step.name.needs(), unmet);
    if (!missing.empty()) {
      if (!step.setup)
        print_line(cat("ok ", ++number, " - ", step.name.text(), protocol::skip_directive,
                       protocol::skip_reason(missing)));
      continue;
    }
    if (step.setup) {
      try {
        step.run();
      } catch (const std::exception& error) {
        // Thrown outside any handler here, so it leaves run_checks and the closing count is not
        // printed.
        fail(cat("setup: ", step.name.text(), ": ", error.what()));
      }
      // A setup step has no result line, so its notes are dropped rather than shown under the next
      // check.
      pending_notes.clear();
      continue;
    }
    ++number;
    bool passed = true;
    std::string diagnostic;
    try {
      step.run();
    } catch (const std::exception& error) {
      passed = false;
      diagnostic = error.what();
    }
    // A check's diagnostics come before its result, where KTAP's readers
    // look for them.
    for (const std::string& text : pending_notes) print_diagnostic(text);
    pending_notes.clear();
    if (!passed) {
      print_diagnostic(diagnostic);
      ++failed;
    }
    print_line(cat(passed ? "ok " : "not ok ", number, " - ", step.name.text()));
  }
  // Skipped checks are not among the failures.
  print_line(cat(protocol::checks_done, failed));
}

}  // namespace guest
