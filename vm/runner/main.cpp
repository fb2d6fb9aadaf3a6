// ramglance-vm: boots the test kernel in QEMU with the module and the guest
// checks in an initramfs, and judges each boot by its console.
//
//   ramglance-vm --variant NAME --kernel IMAGE --guest INIT --module KO...
//                --work DIR [--file FILE]... [--boot NAME]... [--timeout SECONDS]
//                [--results FILE] [--demo]
//   ramglance-vm --matrix RESULTS...
//
// Every --module and --file goes to the guest's root under its file name.
// --boot picks boots by name (all by default); --demo boots once and prints
// the guest's demo screen instead of running checks. --results keeps the
// verdicts for --matrix, which sets the variants' results side by side.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_boot.hpp"
#include "console.hpp"
#include "machines.hpp"
#include "matrix.hpp"
#include "plan.hpp"
#include "protocol.hpp"
#include "qemu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vm;

// The command line in two parts: what BootOptions::take accepts lands in `boot`, the rest is this
// program's own. Empty `boots` means every boot of the machine, and empty `results` means that no
// file is written.
struct Options {
  BootOptions boot;
  std::vector<std::string> boots;
  fs::path results;
  bool demo = false;
};

// Exits with 2, which keeps a wrong command line apart from a run that failed, which returns 1.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "ramglance-vm: " << problem << "\n"
            << "usage: ramglance-vm --variant NAME --kernel IMAGE --guest INIT --module KO...\n"
            << "                    --work DIR [--file FILE]... [--boot NAME]...\n"
            << "                    [--timeout SECONDS] [--results FILE] [--demo]\n"
            << "       ramglance-vm --matrix RESULTS...\n";
  std::exit(2);
}

// Every flag but --demo takes the argument after it, whatever that looks like: in "--boot --demo",
// "--demo" is the boot's name and the demo stays off.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--demo") {
      options.demo = true;
      continue;
    }
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--results")
      options.results = value;
    else if (flag == "--boot")
      options.boots.push_back(value);
    else if (!options.boot.take(flag, value))
      usage("unknown option " + flag);
  }
  // Asked only once all flags are read, as they may come in any order.
  if (const std::string missing = options.boot.missing(); !missing.empty()) usage(missing);
  return options;
}

// The boots run in the order of check_boots, not in the order their names were given.
std::vector<Boot> chosen_boots(const Machine& machine, const Options& options) {
  std::vector<Boot> chosen;
  for (const Boot& boot : check_boots(machine))
    if (options.boots.empty() ||
        std::find(options.boots.begin(), options.boots.end(), boot.name) != options.boots.end())
      chosen.push_back(boot);
  // Fewer boots than names means that a name matched nothing: two names and one match give 1 < 2.
  // With no names the least is 1, so a machine without boots is refused instead of passing with
  // nothing run.
  if (chosen.size() < std::max<std::size_t>(options.boots.size(), 1))
    usage("no such boot among those asked for");
  return chosen;
}

// One finished QEMU run. Callers judge the console text held in `run` and print the path of the
// log for the reader.
struct Booted {
  QemuRun run;
  fs::path console_log;
  // What went wrong with QEMU itself: a timeout or a failed exit.
  std::vector<std::string> problems;
};

// Boots and reports on QEMU only. Judging the console is left to the caller, which must also merge
// `problems` into its own list, or a timeout would go unseen.
Booted boot_once(const Machine& machine, const Boot& boot, const BootFiles& files,
                 const Options& options) {
  Booted booted;
  booted.console_log = options.boot.work / (std::string(boot.name) + ".console");
  booted.run =
      run_qemu(qemu_command(machine, boot, files), options.boot.timeout, booted.console_log);
  booted.problems = qemu_problems(booted.run, options.boot.timeout);
  return booted;
}

// Expects a verdict that already holds QEMU's problems, as it does not look at those in `booted`.
void print_boot(const Boot& boot, const Booted& booted, const Verdict& verdict) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", booted.run.elapsed.count());
  std::cout << (verdict.passed() ? "PASS " : "FAIL ") << boot.name << " (-m " << boot.memory
            << ", suite " << boot.suite << ", " << seconds << ")\n";
  for (const CheckResult& check : verdict.checks) {
    std::cout << "  " << (check.ok ? "ok     " : "not ok ") << check.name << "\n";
    for (const std::string& line : check.diagnostics) std::cout << "         # " << line << "\n";
  }
  for (const std::string& problem : verdict.problems) std::cout << "  problem: " << problem << "\n";
  if (!verdict.passed()) std::cout << "  console: " << booted.console_log.string() << "\n";
  // Each boot as it ends, also into a pipe (a CI log).
  std::cout << std::flush;
}

// There is no plan of checks here: the demo succeeds if its screen came out whole and neither the
// kernel log nor QEMU shows a problem.
int run_demo(const Machine& machine, const BootFiles& files, const Options& options) {
  const Boot& boot = demo_boot();
  // Flushed before the boot, so that the line is seen while QEMU runs.
  std::cout << "Booting the " << machine.kernel_variant << " test kernel in " << machine.qemu
            << " (-m " << boot.memory << ", " << vcpus << " CPUs)...\n"
            << std::flush;
  Booted booted = boot_once(machine, boot, files, options);
  std::vector<std::string> problems =
      kernel_problems(booted.run.console, tolerated_reports(machine, boot));
  problems.insert(problems.end(), booted.problems.begin(), booted.problems.end());
  auto screen = lines_between(booted.run.console, protocol::demo_begin, protocol::demo_end);
  if (screen) {
    std::cout << "\n";
    for (const std::string& line : *screen) std::cout << line << "\n";
  } else {
    problems.push_back("the demo did not finish");
  }
  for (const std::string& problem : problems) std::cout << "problem: " << problem << "\n";
  if (!problems.empty()) std::cout << "console: " << booted.console_log.string() << "\n";
  return problems.empty() ? 0 : 1;
}

// Runs the boots one after another and goes on after a failed one, so the summary covers them all.
int run_checks(const Machine& machine, const BootFiles& files, const Options& options) {
  int passed = 0;
  int failed = 0;
  std::vector<std::string_view> failed_boots;
  std::vector<BootResult> results;
  for (const Boot& boot : chosen_boots(machine, options)) {
    Booted booted = boot_once(machine, boot, files, options);
    Verdict verdict = judge_console(booted.run.console, planned_checks(boot.suite),
                                    tolerated_reports(machine, boot));
    // Merged before the verdict is printed, counted and kept, so that all three show a timeout or
    // a failed exit of QEMU.
    verdict.problems.insert(verdict.problems.end(), booted.problems.begin(), booted.problems.end());
    print_boot(boot, booted, verdict);
    // The conditional yields the counter itself, not a copy. With the next line, a boot of three
    // checks, one of them failed, and one problem adds 2 to `passed` and 2 to `failed`.
    for (const CheckResult& check : verdict.checks) ++(check.ok ? passed : failed);
    failed += static_cast<int>(verdict.problems.size());
    // Copies a view, not the characters. They must outlast the vector the loop runs over, which is
    // gone when the names are printed.
    if (!verdict.passed()) failed_boots.push_back(boot.name);
    // Moves the verdict away, so this has to stay the last use of it in the loop.
    results.push_back({std::string(boot.name), std::move(verdict)});
  }
  // Written after the last boot, failed boots included. An exception during a boot leaves this
  // step out, so no partial results are written.
  if (!options.results.empty()) write_results(options.results, options.boot.variant, results);
  if (!failed_boots.empty()) {
    std::cout << "Failed boots:";
    for (std::string_view name : failed_boots) std::cout << " " << name;
    std::cout << "\n";
  }
  // Failed checks and boot problems (timeouts, kernel warnings) both count.
  std::cout << "vm: " << passed << " passed, " << failed << " failed\n";
  return failed_boots.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before parse_options, which would ask for the options of a boot. The string_view makes
  // this a comparison of text, not of pointers.
  if (argc > 1 && std::string_view(argv[1]) == "--matrix") {
    try {
      const std::vector<fs::path> files(argv + 2, argv + argc);
      return print_matrix(std::cout, files) ? 0 : 1;
    } catch (const std::exception& error) {
      std::cerr << "ramglance-vm: " << error.what() << "\n";
      return 1;
    }
  }
  const Options options = parse_options(argc, argv);
  const Machine* machine = find_machine(options.boot.variant);
  if (!machine) usage("no QEMU machine for kernel variant " + options.boot.variant);
  try {
    // Made once and used by every boot of the run.
    const BootFiles files = write_boot_files(options.boot, protocol::scratch_disk_bytes);
    return options.demo ? run_demo(*machine, files, options) : run_checks(*machine, files, options);
  } catch (const std::exception& error) {
    std::cerr << "ramglance-vm: " << error.what() << "\n";
    return 1;
  }
}
