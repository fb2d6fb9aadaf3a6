/*
 * Turns the console of a boot whose guest never printed its plan of checks into one problem that
 * says why, and words how QEMU ended. One pass over the console gathers what QEMU and a bailing
 * guest said, whether /init ran and the last line that is not blank. A second reading, by
 * kernel_problems, supplies the first telling report and the first panic. The pieces, joined by ";
 * ", go into a new verdict that replaces the judged one.
 */
#include "boot_failure.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <vector>

namespace vm {

namespace {

// The kernel's words as it hands over to the initramfs's /init, the guest.
constexpr std::string_view init_runs = "Run /init as init process";
constexpr std::string_view panic_title = "Kernel panic - not syncing";
constexpr std::string_view bail_out = "Bail out!";

// The views point into `console`, which must outlive them. A final newline adds no empty line, and
// a last line without one is kept: "a\r\nb" gives "a" and "b".
std::vector<std::string_view> console_lines(std::string_view console) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < console.size();) {
    std::size_t end = std::min(console.find('\n', start), console.size());
    std::string_view line = console.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A report's opening rule or cut line, its task's line ("CPU: 3 PID: 1 Comm:
// swapper/0 Not tainted") and its trace's heading say nothing of what it
// reports.
bool is_title(std::string_view problem) {
  return !contains(problem, "[ cut here ]") && !problem.ends_with("==========") &&
         !contains(problem, " PID: ") && !contains(problem, "Call trace:") &&
         !contains(problem, "Call Trace:") && !contains(problem, panic_title);
}

}  // namespace

std::string qemu_ending(const QemuRun& run, std::chrono::seconds limit) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", run.elapsed.count());
  // Comes first, so that a run stopped at the limit is told as that whatever its exit status.
  if (run.timed_out)
    return "QEMU stopped at the time limit, " + std::to_string(limit.count()) + " s";
  // WEXITSTATUS has a meaning only for a process that exited, so death by a signal is ruled out
  // before it is used.
  if (WIFSIGNALED(run.exit_status))
    return "QEMU killed by signal " + std::to_string(WTERMSIG(run.exit_status)) + " after " +
           seconds;
  return "QEMU exited " + std::to_string(WEXITSTATUS(run.exit_status)) + " after " + seconds;
}

Verdict explained_if_unstarted(Verdict verdict, std::string_view console, const BootPlan& plan,
                               const Machine& machine, std::string_view ending) {
  if (verdict.plan) return verdict;
  const std::string qemu_says = std::string(machine.qemu) + ": ";
  bool init_ran = false;
  std::vector<std::string> said;
  std::string_view last_line;
  for (std::string_view line : console_lines(console)) {
    // These lines skip the update of last_line, so when QEMU refuses to start, the kernel still
    // counts as having printed nothing.
    if (line.starts_with(qemu_says) || line.starts_with("ramglance-vm: ")) {
      said.emplace_back(line);
      continue;
    }
    init_ran = init_ran || contains(line, init_runs);
    if (line.starts_with(bail_out)) said.emplace_back(line);
    if (line.find_first_not_of(" \t") != std::string_view::npos) last_line = line;
  }

  std::string why = "never started: ";
  if (init_ran)
    why += "the guest ran as /init but printed no plan of checks";
  else if (last_line.empty())
    why += "the kernel printed nothing, not even on its early console (earlycon=" +
           std::string(machine.earlycon) + "): the module was never loaded";
  else
    why += "the kernel failed before it ran /init: the module was never loaded";
  for (const std::string& line : said) why += "; " + line;

  // Reports tolerated for this machine and boot are left out, so none of them is named as the
  // cause.
  const std::vector<std::string> reports =
      kernel_problems(console, tolerated_reports(machine, plan.boot));
  std::string title;
  std::string panic;
  for (const std::string& report : reports) {
    // The first of each kind is kept. A panic line is no title, so it is not told twice.
    if (title.empty() && is_title(report)) title = report;
    if (panic.empty() && contains(report, panic_title)) panic = report;
  }
  if (!title.empty()) why += "; " + title;
  if (!panic.empty()) why += "; " + panic;
  if (title.empty() && panic.empty() && !last_line.empty())
    why += "; its last line: " + std::string(last_line);
  if (!ending.empty()) why += "; " + std::string(ending);

  // The judged verdict's problems, such as a missing plan or an unfinished run, are left behind,
  // so that the boot counts as one failure.
  Verdict unstarted = skipped_boot(plan);
  unstarted.problems.push_back(std::move(why));
  return unstarted;
}

}  // namespace vm
