#include "console.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vm {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_ignoring_case(std::string_view text, std::string_view lower_part) {
  return std::search(text.begin(), text.end(), lower_part.begin(), lower_part.end(),
                     [](char a, char b) { return std::tolower(a) == b; }) != text.end();
}

std::optional<int> number_at(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// "ok 3 - name" or "not ok 3 - name".
std::optional<CheckResult> parse_result(std::string_view line) {
  CheckResult result;
  if (line.starts_with("ok ")) {
    result.ok = true;
    line.remove_prefix(3);
  } else if (line.starts_with("not ok ")) {
    line.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto number = number_at(line);
  if (!number) return std::nullopt;
  result.number = *number;
  auto dash = line.find(" - ");
  result.name = dash == std::string_view::npos ? "" : line.substr(dash + 3);
  return result;
}

// What in a kernel line means the kernel went wrong.
constexpr std::string_view alarms[] = {
    "Oops",
    "BUG:",
    "WARNING:",
    "Call trace:",
    "Kernel panic",
    "Unable to handle kernel",
    "Internal error:",
    "kernel BUG",
};
// A warning's report runs from the cut to the end of its trace; a
// sanitizer's (KASAN, KCSAN, UBSAN) is framed by a rule of '=' above and below.
constexpr std::string_view cut_here = "------------[ cut here ]------------";
constexpr std::string_view end_trace = "---[ end trace";
constexpr std::string_view sanitizer_rule =
    "==================================================================";
// The one taint a loaded out-of-tree module is allowed.
constexpr std::string_view out_of_tree_notice = ": loading out-of-tree module taints kernel.";

class KernelScan {
 public:
  explicit KernelScan(std::span<const std::string_view> expected_warnings)
      : expected_warnings_(expected_warnings) {}

  void line(std::string_view text, std::vector<std::string>& problems) {
    if (!in_report_ && (contains(text, cut_here) || contains(text, sanitizer_rule))) {
      in_report_ = true;
      report_end_ = contains(text, cut_here) ? end_trace : sanitizer_rule;
      report_judged_ = false;
      return;
    }
    if (in_report_) {
      if (contains(text, report_end_)) {
        in_report_ = false;
      } else if (!report_judged_) {
        // The first line of a report says what it is about.
        report_judged_ = true;
        if (!expected(text)) add(problems, text);
      }
      return;
    }
    bool alarming = std::any_of(std::begin(alarms), std::end(alarms),
                                [&](std::string_view alarm) { return contains(text, alarm); });
    bool tainting = contains_ignoring_case(text, "taint") && !contains(text, out_of_tree_notice);
    if (alarming || tainting) add(problems, text);
  }

 private:
  bool expected(std::string_view text) const {
    return std::any_of(expected_warnings_.begin(), expected_warnings_.end(),
                       [&](std::string_view warning) { return contains(text, warning); });
  }

  // The guest echoes the log that the console showed only in part, so the
  // same line may come twice.
  static void add(std::vector<std::string>& problems, std::string_view text) {
    std::string problem = "kernel: " + std::string(text);
    if (std::find(problems.begin(), problems.end(), problem) == problems.end())
      problems.push_back(std::move(problem));
  }

  std::span<const std::string_view> expected_warnings_;
  bool in_report_ = false;
  std::string_view report_end_;
  bool report_judged_ = false;
};

}  // namespace

bool Verdict::passed() const {
  return problems.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.ok; });
}

Verdict judge_console(std::string_view console,
                      std::span<const std::string_view> expected_warnings) {
  Verdict verdict;
  KernelScan kernel(expected_warnings);
  for (std::string_view line : split_lines(console)) {
    if (line.starts_with("1..")) {
      if (verdict.plan) verdict.problems.push_back("a second TAP plan: " + std::string(line));
      verdict.plan = number_at(line.substr(3));
    } else if (auto result = parse_result(line)) {
      const int expected_number = static_cast<int>(verdict.checks.size()) + 1;
      if (result->number != expected_number)
        verdict.problems.push_back("check " + std::to_string(result->number) + " came where " +
                                   std::to_string(expected_number) + " was due");
      verdict.checks.push_back(std::move(*result));
    } else if (line.starts_with("# ")) {
      if (!verdict.checks.empty()) verdict.checks.back().diagnostics.emplace_back(line.substr(2));
    } else if (line.starts_with("Bail out!")) {
      verdict.problems.emplace_back(line);
    } else {
      kernel.line(line, verdict.problems);
    }
  }

  if (!verdict.plan || *verdict.plan <= 0) {
    verdict.problems.push_back("the guest printed no plan of checks");
  } else if (static_cast<int>(verdict.checks.size()) != *verdict.plan) {
    verdict.problems.push_back("the guest planned " + std::to_string(*verdict.plan) +
                               " checks and reported " + std::to_string(verdict.checks.size()));
  }
  return verdict;
}

std::vector<std::string> kernel_problems(std::string_view console,
                                         std::span<const std::string_view> expected_warnings) {
  std::vector<std::string> problems;
  KernelScan kernel(expected_warnings);
  for (std::string_view line : split_lines(console)) kernel.line(line, problems);
  return problems;
}

std::optional<std::vector<std::string>> lines_between(std::string_view console,
                                                      std::string_view begin,
                                                      std::string_view end) {
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string_view line : split_lines(console)) {
    if (!inside) {
      inside = line == begin;
    } else if (line == end) {
      return lines;
    } else {
      lines.emplace_back(line);
    }
  }
  return std::nullopt;
}

}  // namespace vm
