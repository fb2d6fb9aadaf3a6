#include "console.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "protocol.hpp"

namespace vm {

namespace {

// The views point into `text`. A last line without a newline is kept, a final newline adds no
// empty line, and one '\r' before the newline is dropped: "a\r\n\nb" gives "a", "" and "b".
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

// Only `text` is lowered, so lower_part must already be in lower case or it can never match.
bool contains_ignoring_case(std::string_view text, std::string_view lower_part) {
  return std::search(text.begin(), text.end(), lower_part.begin(), lower_part.end(),
                     [](char a, char b) { return std::tolower(a) == b; }) != text.end();
}

// Reads the number at the very start and ignores what follows: "3 - name" gives 3. Leading spaces,
// a missing number or one too large for int give nothing.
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
  std::string_view name = dash == std::string_view::npos ? "" : line.substr(dash + 3);
  if (const auto skip = name.find(protocol::skip_directive);
      result.ok && skip != std::string_view::npos) {
    result.skipped = std::string(name.substr(skip + protocol::skip_directive.size()));
    name = name.substr(0, skip);
  }
  result.name = name;
  return result;
}

// The count of failed checks on the guest's last line. Consoles recorded
// before the guest wrote KTAP have that line bare, not as a diagnostic.
std::optional<std::string_view> checks_done_count(std::string_view line) {
  constexpr std::string_view bare = protocol::checks_done.substr(2);
  if (line.starts_with("# ")) line.remove_prefix(2);
  if (!line.starts_with(bare)) return std::nullopt;
  return line.substr(bare.size());
}

// What in a kernel line means the kernel went wrong, in the words of arm64
// and x86 alike: warnings, BUGs and oopses, the sanitizers, lockdep and the
// other lock and sleep checkers, kmemleak, lockups, stalls and panics.
constexpr std::string_view alarms[] = {
    "WARNING:",
    "BUG:",
    "kernel BUG",
    "Oops",
    "Internal error:",
    "Unable to handle kernel",
    "unable to handle page fault",
    "general protection fault",
    "invalid opcode:",
    "stack segment:",
    "double fault",
    "Call trace:",
    "Call Trace:",
    "KASAN:",
    "KCSAN:",
    "UBSAN:",
    "possible circular locking dependency",
    "possible recursive locking",
    "inconsistent lock state",
    "suspicious RCU usage",
    "turning off the locking correctness validator",
    "suspected memory leak",
    "memory leak detector disabled",
    "soft lockup",
    "hard LOCKUP",
    "detected stall",
    "blocked for more than",
    "Kernel panic",
    "end Kernel panic",
};

// A warning or BUG report runs from the cut to the end of its trace; a
// sanitizer's or lockdep's opens with a rule of '=' and a sanitizer's
// closes with the same rule.
constexpr std::string_view cut_here = "------------[ cut here ]------------";
// Matched as a prefix, since the rest of the line varies between reports.
constexpr std::string_view end_trace = "---[ end trace";

// The minimum length keeps short runs of '=' from counting as a rule. It also excludes empty text,
// for which find_first_not_of would return npos as well.
bool is_rule(std::string_view text) {
  return text.size() >= 20 && text.find_first_not_of('=') == std::string_view::npos;
}

bool opens_report(std::string_view text) { return text == cut_here || is_rule(text); }

// A report that opened with a rule closes only with an identical one, of the same length. A cut
// closes with the end of a trace and not with a rule.
bool closes(std::string_view opening, std::string_view text) {
  return opening == cut_here ? text.starts_with(end_trace) : text == opening;
}

// A kernel line as it reached the console: who logged it, and what.
struct KernelLine {
  std::string_view whole;
  // Empty if the line has no bracketed group. Such lines then count as coming from one and the
  // same caller.
  std::string_view caller;
  std::string_view text;
};

bool all_of(std::string_view text, std::string_view chars) {
  return text.find_first_not_of(chars) == std::string_view::npos;
}

// A task's or a CPU's id as PRINTK_CALLER shows it: "T62", "C1".
bool is_caller(std::string_view group) {
  return group.size() > 1 && (group[0] == 'T' || group[0] == 'C') &&
         all_of(group.substr(1), "0123456789");
}

// "[    1.234567]" of a kernel with timestamps.
bool is_timestamp(std::string_view group) {
  return !group.empty() && group.find('.') != std::string_view::npos &&
         all_of(group, "0123456789.");
}

// A kernel line reached the console as "[    T62] text", "[    1.2][   T62]
// text" or, without PRINTK_CALLER, "[    1.2] text"; the guest echoes a
// record as "kmsg: [T62] text", or "kmsg: [] text" where it has no caller.
// The groups are read while they are one of these: a message's own
// "[drm] ..." is its text. Without a caller, every line has the same: ""
// (lines of others within a report cannot be told apart then).
KernelLine parse_kernel_line(std::string_view whole) {
  KernelLine line{whole, "", whole};
  std::string_view rest = whole;
  const bool echoed = rest.starts_with(protocol::echoed);
  if (echoed) rest.remove_prefix(protocol::echoed.size());
  for (bool first = true; rest.starts_with('['); first = false) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) break;
    std::string_view group = rest.substr(1, close - 1);
    group.remove_prefix(std::min(group.find_first_not_of(' '), group.size()));
    const bool no_caller = echoed && first && group.empty();
    if (!no_caller && !is_caller(group) && !is_timestamp(group)) break;
    if (is_caller(group)) line.caller = group;
    rest.remove_prefix(close + 1);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  line.text = rest;
  return line;
}

bool matches_any(std::string_view text, std::span<const std::string_view> titles) {
  return std::any_of(titles.begin(), titles.end(),
                     [&](std::string_view title) { return contains(text, title); });
}

// Marks the lines of each tolerated report: the caller's lines from its
// opening through its closing, if its first line after the opening has a
// tolerated title and the report closes before that caller opens another.
// Lines of other callers in between stay unmarked.
std::vector<bool> tolerated_lines(const std::vector<KernelLine>& lines,
                                  std::span<const std::string_view> tolerated) {
  std::vector<bool> covered(lines.size(), false);
  // Gives the index of the caller's next line at or after `from`, or lines.size() if there is
  // none. Callers must test for that before indexing.
  auto next_of = [&](std::size_t from, std::string_view caller) {
    while (from < lines.size() && lines[from].caller != caller) ++from;
    return from;
  };
  for (std::size_t open = 0; open < lines.size(); ++open) {
    // The closing rule of a tolerated report looks just like an opening one. Skipping covered
    // lines keeps it from starting a new report.
    if (covered[open] || !opens_report(lines[open].text)) continue;
    const std::string_view caller = lines[open].caller;
    const std::size_t title = next_of(open + 1, caller);
    if (title == lines.size() || !matches_any(lines[title].text, tolerated)) continue;
    std::size_t close = next_of(title + 1, caller);
    // The loop ends at a closing or at the caller's next opening, whichever comes first. A rule
    // can be both, so the test after the loop asks again whether it closes this report. If not,
    // nothing is marked and the whole report stays subject to judgement.
    while (close < lines.size() && !closes(lines[open].text, lines[close].text) &&
           !opens_report(lines[close].text))
      close = next_of(close + 1, caller);
    if (close == lines.size() || !closes(lines[open].text, lines[close].text)) continue;
    for (std::size_t i = open; i <= close; ++i)
      covered[i] = covered[i] || lines[i].caller == caller;
  }
  return covered;
}

bool alarming(std::string_view text, bool unsigned_module) {
  if (opens_report(text)) return true;
  if (std::any_of(std::begin(alarms), std::end(alarms),
                  [&](std::string_view alarm) { return contains(text, alarm); }))
    return true;
  return contains_ignoring_case(text, "taint") && !contains(text, protocol::out_of_tree_notice) &&
         !(unsigned_module && contains(text, protocol::unsigned_module_notice));
}

void add_problem(std::vector<std::string>& problems, std::string problem) {
  // The guest echoes the log that the console may have shown in part, so
  // the same line may come twice.
  if (std::find(problems.begin(), problems.end(), problem) == problems.end())
    problems.push_back(std::move(problem));
}

void judge_kernel(const std::vector<std::string_view>& kernel_lines,
                  std::span<const std::string_view> tolerated, bool unsigned_module,
                  std::vector<std::string>& problems) {
  std::vector<KernelLine> lines;
  for (std::string_view line : kernel_lines) lines.push_back(parse_kernel_line(line));
  const std::vector<bool> covered = tolerated_lines(lines, tolerated);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].whole.starts_with(protocol::log_lost))
      add_problem(problems, std::string(lines[i].whole));
    else if (!covered[i] && alarming(lines[i].text, unsigned_module))
      add_problem(problems, "kernel: " + std::string(lines[i].whole));
  }
}

// A skip as the runner expects it, or why the guest's skip or run is not.
void hold_skip(const CheckResult& reported, const ExpectedSkip* expected, CheckResult& result) {
  if (!expected && !reported.skipped) return;
  result.ok = false;
  if (!expected) {
    result.diagnostics.push_back("the guest skipped this check (" + *reported.skipped +
                                 "), which the runner expected to run");
  } else if (!reported.skipped) {
    result.diagnostics.push_back(
        "the guest ran this check, which the runner expected it to "
        "skip: " +
        expected->guest_reason);
  } else if (*reported.skipped != expected->guest_reason) {
    result.diagnostics.push_back("the guest skipped this check because " + *reported.skipped +
                                 ", where the runner expected " + expected->guest_reason);
  } else {
    result.ok = true;
    result.skipped = expected->reason;
  }
}

// Holds the guest's results against the plan. A guest that did not finish
// never reached the checks it did not report: those the kernel's options
// skip count as skipped all the same, as the requirement table has them,
// and the boot fails for the unfinished run alone.
std::vector<CheckResult> against_plan(std::vector<CheckResult> reported,
                                      std::span<const PlannedCheck> plan,
                                      std::span<const ExpectedSkip> skips, bool finished) {
  std::vector<CheckResult> checks;
  std::vector<bool> planned(reported.size(), false);
  for (const PlannedCheck& expected : plan) {
    CheckResult result{0, true, std::string(expected.name), {}};
    const auto skip = std::find_if(skips.begin(), skips.end(), [&](const ExpectedSkip& s) {
      return s.check == expected.name.text();
    });
    int times = 0;
    for (std::size_t i = 0; i < reported.size(); ++i) {
      if (reported[i].name != expected.name) continue;
      planned[i] = true;
      ++times;
      result.number = reported[i].number;
      result.ok = result.ok && reported[i].ok;
      result.diagnostics.insert(result.diagnostics.end(), reported[i].diagnostics.begin(),
                                reported[i].diagnostics.end());
      hold_skip(reported[i], skip == skips.end() ? nullptr : &*skip, result);
    }
    if (times == 0 && !finished && skip != skips.end()) {
      result.skipped = skip->reason;
    } else if (times != 1) {
      result.ok = false;
      result.diagnostics.push_back(times == 0 ? "the guest did not report this planned check"
                                              : "the guest reported this check " +
                                                    std::to_string(times) + " times");
    }
    if (expected.rows && times > 0 && !result.skipped) {
      const std::string count_line = std::string(protocol::count_prefix) +
                                     std::string(expected.rows->what) + " " +
                                     std::to_string(expected.rows->count);
      if (std::find(result.diagnostics.begin(), result.diagnostics.end(), count_line) ==
          result.diagnostics.end()) {
        result.ok = false;
        result.diagnostics.push_back("the plan has \"" + count_line + "\"");
      }
    }
    checks.push_back(std::move(result));
  }
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (planned[i]) continue;
    CheckResult unplanned = std::move(reported[i]);
    unplanned.ok = false;
    unplanned.diagnostics.push_back("the plan has no such check");
    checks.push_back(std::move(unplanned));
  }
  return checks;
}

}  // namespace

// all_of is true for an empty list, so a verdict without checks passes unless a problem stands
// against it. That is why judge_console records an empty plan as a problem.
bool Verdict::passed() const {
  return problems.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.ok; });
}

Verdict judge_console(std::string_view console, std::span<const PlannedCheck> plan,
                      std::span<const std::string_view> tolerated,
                      const Expectations& expectations) {
  Verdict verdict;
  std::vector<CheckResult> reported;
  std::optional<int> guest_failures;
  std::vector<std::string_view> kernel_lines;
  // KTAP puts a check's diagnostics before its result; the TAP of consoles
  // recorded before the guest wrote KTAP, after it.
  bool versioned = false;
  std::vector<std::string> diagnostics;
  for (std::string_view line : split_lines(console)) {
    if (line == protocol::ktap_version) {
      // The guest prints its results once; a second start is a second run.
      if (versioned) verdict.problems.push_back("a second KTAP version line");
      versioned = true;
    } else if (const auto count = checks_done_count(line)) {
      guest_failures = number_at(*count);
      if (!guest_failures) verdict.problems.push_back("unreadable: " + std::string(line));
    } else if (line.starts_with("1..")) {
      if (verdict.plan) verdict.problems.push_back("a second TAP plan: " + std::string(line));
      verdict.plan = number_at(line.substr(3));
    } else if (auto result = parse_result(line)) {
      const int expected_number = static_cast<int>(reported.size()) + 1;
      if (result->number != expected_number)
        verdict.problems.push_back("check " + std::to_string(result->number) + " came where " +
                                   std::to_string(expected_number) + " was due");
      if (versioned) result->diagnostics = std::exchange(diagnostics, {});
      reported.push_back(std::move(*result));
    } else if (line.starts_with("# ")) {
      if (versioned)
        diagnostics.emplace_back(line.substr(2));
      else if (!reported.empty())
        reported.back().diagnostics.emplace_back(line.substr(2));
    } else if (line.starts_with("Bail out!")) {
      verdict.problems.emplace_back(line);
    } else {
      kernel_lines.push_back(line);
    }
  }

  const auto reported_failures =
      std::count_if(reported.begin(), reported.end(), [](const CheckResult& c) { return !c.ok; });
  if (!verdict.plan || *verdict.plan <= 0) {
    verdict.problems.push_back("the guest printed no plan of checks");
  } else if (static_cast<int>(reported.size()) != *verdict.plan) {
    verdict.problems.push_back("the guest planned " + std::to_string(*verdict.plan) +
                               " checks and reported " + std::to_string(reported.size()));
  }
  if (!guest_failures) {
    verdict.problems.push_back("the guest did not finish its checks");
  } else if (*guest_failures != reported_failures) {
    verdict.problems.push_back("the guest counted " + std::to_string(*guest_failures) +
                               " failed checks, its results show " +
                               std::to_string(reported_failures));
  }
  if (plan.empty()) verdict.problems.push_back("the runner has no plan for this boot");
  verdict.checks =
      against_plan(std::move(reported), plan, expectations.skips, guest_failures.has_value());
  judge_kernel(kernel_lines, tolerated, expectations.unsigned_module, verdict.problems);
  return verdict;
}

std::vector<std::string> kernel_problems(std::string_view console,
                                         std::span<const std::string_view> tolerated,
                                         bool unsigned_module) {
  std::vector<std::string> problems;
  judge_kernel(split_lines(console), tolerated, unsigned_module, problems);
  return problems;
}

// Returns copies of the lines in the first block, without its markers. A marker must be the entire
// line. An empty block gives an empty list, while a missing begin or end gives nothing, so a
// cut-off console is not mistaken for a short block.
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
