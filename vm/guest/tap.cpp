/*
 * Runs a list of checks in order and reports each one on standard output as TAP. The plan line
 * comes first, then one result line per check, with its diagnostics below as "# " lines. A check
 * fails by throwing a std::exception. Notes made during a check wait in a shared list until its
 * result line is out.
 */
#include "tap.hpp"

#include <unistd.h>

#include <vector>

namespace guest {

namespace {

std::vector<std::string> pending_notes;

void print_diagnostic(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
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
  while (!left.empty()) {
    // write() may take only part of the line, so the loop sends the rest.
    ssize_t written = write(STDOUT_FILENO, left.data(), left.size());
    if (written <= 0) return;  // the console is gone; nobody would read it
    left.remove_prefix(written);
  }
}

int run_checks(std::span<const Check> checks) {
  print_line(cat("1..", checks.size()));
  int failed = 0;
  int number = 0;
  for (const Check& check : checks) {
    ++number;
    bool passed = true;
    std::string diagnostic;
    try {
      check.run();
    } catch (const std::exception& error) {
      passed = false;
      diagnostic = error.what();
    }
    print_line(cat(passed ? "ok " : "not ok ", number, " - ", check.name));
    for (const std::string& text : pending_notes) print_diagnostic(text);
    // Without this, the next check would repeat these notes.
    pending_notes.clear();
    if (!passed) {
      print_diagnostic(diagnostic);
      ++failed;
    }
  }
  return failed;
}

}  // namespace guest
