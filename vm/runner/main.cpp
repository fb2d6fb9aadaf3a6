// ramglance-vm: boots the test kernel in QEMU with the module and the guest
// checks in an initramfs, and judges each boot by its console.
//
//   ramglance-vm (--variant NAME [--kconfig CONFIG] | --kconfig CONFIG --column NAME)
//                --kernel IMAGE --guest INIT --module KO... [--work DIR]
//                [--file FILE]... [--kernel-module KO]... [--unsigned]
//                [--known-kernel-report TITLE]... [--kernel-args ARGS] [--no-mte]
//                [--boot NAME]... [--timeout SECONDS] [--results FILE] [--demo]
//   ramglance-vm --judge CONSOLE --boot NAME (--variant NAME | --kconfig CONFIG
//                --column NAME) [--unsigned] [--known-kernel-report TITLE]...
//                [--results FILE]
//   ramglance-vm --matrix RESULTS...
//   ramglance-vm --module-options
//
// A kernel is one of the project's variants, or a user's known by its
// .config alone (--kconfig without --variant), shown as --column; with a
// .config, checks that need what the kernel lacks are skipped, and boots
// whose suite needs it are not booted. Every --module and --file goes to
// the guest's root under its file name, every --kernel-module under
// /kernel-modules, loaded in the order given. --unsigned: the module is not
// signed, on a kernel that checks signatures without requiring them.
// --known-kernel-report: a report of the kernel's own, by its title, that
// does not fail a boot (as known_kernel_report in a variant file).
// --kernel-args: more kernel arguments, after all others on every boot.
// --no-mte: a kernel with hardware-tag KASAN, which boots with MTE's tag
// storage as a device does, boots without it (docs/kernels.md). A boot
// whose guest never printed its plan is one failure, told in one line.
// --boot picks boots by name (all by default); --demo boots once and prints
// the guest's demo screen instead of running checks. --results keeps the
// verdicts for --matrix, which sets the kernels' results side by side, and
// is where the work goes without --work; the same results go beside it as
// a KTAP document, results.ktap. --judge judges a saved console as the
// runner judges that boot, and with --results keeps its verdict so.
// --module-options prints each kernel option a check may have as a module,
// one a line: the kernel's modules a kernel that builds them so must pass
// as --kernel-module.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_builds.hpp"
#include "bench_boot.hpp"
#include "boot_failure.hpp"
#include "console.hpp"
#include "kconfig.hpp"
#include "kernel_machine.hpp"
#include "ktap_report.hpp"
#include "machines.hpp"
#include "matrix.hpp"
#include "memory_steps.hpp"
#include "plan.hpp"
#include "protocol.hpp"
#include "qemu.hpp"
#include "requirements.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vm;

struct Options {
  BootOptions boot;
  std::vector<std::string> boots;
  fs::path results;
  fs::path judge;
  bool demo = false;
  bool unsigned_module = false;
  bool no_mte = false;
  // Added to every boot's kernel command line, last.
  std::string kernel_args;
  std::vector<std::string> known_kernel_reports;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "ramglance-vm: " << problem << "\n"
      << "usage: ramglance-vm (--variant NAME [--kconfig CONFIG] | --kconfig CONFIG --column "
         "NAME)\n"
      << "                    --kernel IMAGE --guest INIT --module KO... [--work DIR]\n"
      << "                    [--file FILE]... [--kernel-module KO]... [--unsigned]\n"
      << "                    [--known-kernel-report TITLE]... [--kernel-args ARGS] [--no-mte]\n"
      << "                    [--boot NAME]... [--timeout SECONDS] [--results FILE] [--demo]\n"
      << "       ramglance-vm --judge CONSOLE --boot NAME (--variant NAME | --kconfig CONFIG\n"
      << "                    --column NAME) [--unsigned] [--known-kernel-report TITLE]...\n"
      << "                    [--results FILE]\n"
      << "       ramglance-vm --matrix RESULTS...\n"
      << "       ramglance-vm --module-options\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--demo" || flag == "--unsigned" || flag == "--no-mte") {
      (flag == "--demo"       ? options.demo
       : flag == "--unsigned" ? options.unsigned_module
                              : options.no_mte) = true;
      continue;
    }
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--results")
      options.results = value;
    else if (flag == "--boot")
      options.boots.push_back(value);
    else if (flag == "--judge")
      options.judge = value;
    else if (flag == "--known-kernel-report")
      options.known_kernel_reports.push_back(value);
    else if (flag == "--kernel-args")
      options.kernel_args = value;
    else if (!options.boot.take(flag, value))
      usage("unknown option " + flag);
  }
  if (options.boot.work.empty() && !options.results.empty())
    options.boot.work = options.results.parent_path();
  // A saved console needs only what judges it.
  if (!options.judge.empty() && options.boots.size() != 1) usage("--judge needs one --boot");
  const std::string missing =
      options.judge.empty() ? options.boot.missing() : options.boot.missing_kernel();
  if (!missing.empty()) usage(missing);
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

// The kernel booted: its machine, and its .config where one was given.
struct Kernel {
  Machine machine;
  std::optional<kconfig::Config> config;
  const kconfig::Config* config_or_null() const { return config ? &*config : nullptr; }
};

Machine machine_of(const Options& options, const kconfig::Config* config) {
  if (options.boot.variant.empty()) {
    auto machine = machine_for_kernel(*config, options.boot.column);
    if (!machine) throw std::runtime_error(options.boot.kconfig.string() + ": " + machine.error());
    return *machine;
  }
  const Machine* variant = find_machine(options.boot.variant);
  if (!variant) usage("no QEMU machine for kernel variant " + options.boot.variant);
  if (!config) return *variant;
  auto machine = fitted(*variant, *config);
  if (!machine) throw std::runtime_error(options.boot.kconfig.string() + ": " + machine.error());
  return *machine;
}

Kernel kernel_of(const Options& options) {
  Kernel kernel;
  if (!options.boot.kconfig.empty()) {
    auto config = kconfig::read(options.boot.kconfig);
    if (!config) throw std::runtime_error(config.error());
    kernel.config = std::move(*config);
  }
  kernel.machine = machine_of(options, kernel.config_or_null());
  kernel.machine.mte = kernel.machine.mte && !options.no_mte;
  // Options outlives every machine made from it.
  kernel.machine.known_kernel_reports.insert(kernel.machine.known_kernel_reports.end(),
                                             options.known_kernel_reports.begin(),
                                             options.known_kernel_reports.end());
  return kernel;
}

// What the guest is told beyond the machine's and the boot's arguments:
// what to skip, where its console is on a user's kernel, which taint the
// unsigned module brings; then the user's own kernel arguments.
std::string guest_args(const Kernel& kernel, const BootPlan& plan, const Options& options) {
  std::string args;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!args.empty()) args += ' ';
    args.append(name).append("=").append(value);
  };
  if (!plan.unmet_options.empty()) add(protocol::unmet_parameter, plan.unmet_options);
  if (options.boot.variant.empty()) add(protocol::console_parameter, kernel.machine.console);
  if (options.unsigned_module) add(protocol::unsigned_module_parameter, "1");
  if (!options.kernel_args.empty()) args += (args.empty() ? "" : " ") + options.kernel_args;
  return args;
}

// One finished QEMU run. Callers judge the console text held in `run` and print the path of the
// log for the reader.
struct Booted {
  QemuRun run;
  fs::path console_log;
  // What went wrong with QEMU itself: a timeout or a failed exit.
  std::vector<std::string> problems;
};

Booted boot_once(const std::vector<std::string>& command, const Boot& boot,
                 const Options& options) {
  Booted booted;
  booted.console_log = options.boot.work / (std::string(boot.name) + ".console");
  booted.run = run_qemu(command, options.boot.timeout, booted.console_log);
  booted.problems = qemu_problems(booted.run, options.boot.timeout);
  return booted;
}

// The boot's results as its subtest in the run's KTAP document has them.
void print_verdict(const Verdict& verdict) {
  for (const std::string& line : ktap_results(verdict)) std::cout << "  " << line << "\n";
}

void print_boot(const Boot& boot, const Booted& booted, const Verdict& verdict) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", booted.run.elapsed.count());
  std::cout << (verdict.passed() ? "PASS " : "FAIL ") << boot.name << " (-m " << boot.memory
            << ", suite " << boot.suite << ", " << seconds << ")\n";
  print_verdict(verdict);
  if (!verdict.passed()) std::cout << "  console: " << booted.console_log.string() << "\n";
  // Each boot as it ends, also into a pipe (a CI log).
  std::cout << std::flush;
}

int run_demo(const Kernel& kernel, const BootFiles& files, const Options& options) {
  const Machine& machine = kernel.machine;
  const Boot& boot = demo_boot();
  std::cout << "Booting the " << machine.kernel_variant << " test kernel in " << machine.qemu
            << " (-m " << boot.memory << ", " << vcpus << " CPUs)...\n"
            << std::flush;
  const std::vector<std::string> command =
      with_kernel_args(qemu_command(machine, boot, files),
                       guest_args(kernel, plan_boot(machine, boot, nullptr), options));
  Booted booted = boot_once(command, boot, options);
  std::vector<std::string> problems = kernel_problems(
      booted.run.console, tolerated_reports(machine, boot), options.unsigned_module);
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

// make check's background kernel builds (RAMGLANCE_KERNELS_STATUS is the
// file its loop holds locked) stopped while a boot that needs the cores runs.
Booted boot_with_the_cores_as_needed(const std::vector<std::string>& command, const Boot& boot,
                                     const Options& options) {
  const char* status = std::getenv("RAMGLANCE_KERNELS_STATUS");
  if (!boot.needs_the_cores || !status) return boot_once(command, boot, options);
  const BackgroundBuildsStopped stopped(status);
  if (!stopped.stopped().empty())
    std::cout << "(kernels building in the background stopped while " << boot.name << " boots)\n"
              << std::flush;
  return boot_once(command, boot, options);
}

struct Judged {
  Booted booted;
  Verdict verdict;
};

Judged boot_and_judge(const Kernel& kernel, const BootFiles& files, const Options& options,
                      const BootPlan& plan) {
  const std::vector<std::string> command = with_kernel_args(
      qemu_command(kernel.machine, plan.boot, files), guest_args(kernel, plan, options));
  Judged judged{boot_with_the_cores_as_needed(command, plan.boot, options), {}};
  judged.verdict =
      judge_planned(judged.booted.run.console, kernel.machine, plan, options.unsigned_module);
  judged.verdict.problems.insert(judged.verdict.problems.end(), judged.booted.problems.begin(),
                                 judged.booted.problems.end());
  judged.verdict =
      explained_if_unstarted(std::move(judged.verdict), judged.booted.run.console, plan,
                             kernel.machine, qemu_ending(judged.booted.run, options.boot.timeout));
  return judged;
}

// A boot whose memory missed the capacity step it aims at is booted once
// more, its -m moved by the miss; if that misses too, its failed checks
// judged nothing of the module.
Verdict boot_on_its_step(const Kernel& kernel, const BootFiles& files, const Options& options,
                         const BootPlan& plan) {
  Judged judged = boot_and_judge(kernel, files, options, plan);
  std::optional<StepMiss> miss = missed_step(kernel.machine, plan.boot, judged.verdict);
  const std::optional<std::string> memory =
      miss ? memory_landing_on_step(plan.boot.memory, *miss) : std::nullopt;
  BootPlan again = plan;
  if (memory) {
    const fs::path missed_console = fs::path(judged.booted.console_log) += ".missed";
    fs::rename(judged.booted.console_log, missed_console);
    std::cout << "MISS " << plan.boot.name << " (-m " << plan.boot.memory
              << "): " << describe(*miss) << "; booted again with -m " << *memory << " ("
              << missed_console.string() << ")\n"
              << std::flush;
    again.boot.memory = *memory;
    judged = boot_and_judge(kernel, files, options, again);
    miss = missed_step(kernel.machine, again.boot, judged.verdict);
  }
  if (miss) judged.verdict = missed_step_verdict(*miss, std::move(judged.verdict));
  print_boot(again.boot, judged.booted, judged.verdict);
  return judged.verdict;
}

// The run's results, for --matrix, and the same as KTAP beside them.
void write_run(const fs::path& results, std::string_view kernel,
               std::span<const BootResult> boots) {
  write_results(results, kernel, boots);
  write_ktap(ktap_beside(results), kernel, boots);
}

int run_checks(const Kernel& kernel, const BootFiles& files, const Options& options) {
  const Machine& machine = kernel.machine;
  std::vector<BootPlan> plans;
  for (const Boot& boot : chosen_boots(machine, options))
    plans.push_back(plan_boot(machine, boot, kernel.config_or_null()));
  if (kernel.config) print_requirements(std::cout, plans, *kernel.config);
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<std::string_view> failed_boots;
  std::vector<BootResult> results;
  for (const BootPlan& plan : plans) {
    const Boot& boot = plan.boot;
    Verdict verdict;
    if (plan.not_booted) {
      verdict = skipped_boot(plan);
      // Without its main boot, a kernel has not been shown to work.
      if (boot.name == "main") verdict.problems.push_back("cannot run: " + *plan.not_booted);
      std::cout << (verdict.passed() ? "SKIP " : "FAIL ") << boot.name
                << " (not booted: " << *plan.not_booted << ")\n";
      print_verdict(verdict);
      std::cout << std::flush;
    } else {
      verdict = boot_on_its_step(kernel, files, options, plan);
    }
    for (const CheckResult& check : verdict.checks)
      ++(check.skipped ? skipped : check.ok ? passed : failed);
    failed += static_cast<int>(verdict.problems.size());
    if (!verdict.passed()) failed_boots.push_back(boot.name);
    results.push_back({std::string(boot.name), std::move(verdict), plan.not_booted});
  }
  if (!options.results.empty()) write_run(options.results, machine.kernel_variant, results);
  if (!failed_boots.empty()) {
    std::cout << "Failed boots:";
    for (std::string_view name : failed_boots) std::cout << " " << name;
    std::cout << "\n";
  }
  // Failed checks and boot problems (timeouts, kernel warnings) both count.
  std::cout << "vm: " << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  if (passed == 0 && failed == 0) {
    std::cout << "vm: no check ran: skipped, not passed\n";
    return 1;
  }
  return failed_boots.empty() ? 0 : 1;
}

// A saved console judged as the runner judges that boot of that kernel.
int judge_saved(const Kernel& kernel, const Options& options) {
  std::ifstream in(options.judge);
  if (!in) throw std::runtime_error("cannot read " + options.judge.string());
  const std::string console = (std::ostringstream() << in.rdbuf()).str();
  const BootPlan plan = plan_boot(kernel.machine, chosen_boots(kernel.machine, options).front(),
                                  kernel.config_or_null());
  Verdict verdict =
      plan.not_booted ? skipped_boot(plan)
                      : explained_if_unstarted(
                            judge_planned(console, kernel.machine, plan, options.unsigned_module),
                            console, plan, kernel.machine, "");
  if (auto miss = missed_step(kernel.machine, plan.boot, verdict))
    verdict = missed_step_verdict(*miss, std::move(verdict));
  std::cout << (plan.not_booted    ? "SKIP "
                : verdict.passed() ? "PASS "
                                   : "FAIL ")
            << plan.boot.name << " (suite " << plan.boot.suite << ", " << options.judge.string()
            << ")\n";
  print_verdict(verdict);
  if (!options.results.empty())
    write_run(options.results, kernel.machine.kernel_variant,
              std::vector<BootResult>{{std::string(plan.boot.name), verdict, plan.not_booted}});
  return verdict.passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--module-options") {
    for (std::string_view option : module_options()) std::cout << option << "\n";
    return 0;
  }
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
  try {
    const Kernel kernel = kernel_of(options);
    if (!options.judge.empty()) return judge_saved(kernel, options);
    const BootFiles files = write_boot_files(options.boot, protocol::scratch_disk_bytes);
    return options.demo ? run_demo(kernel, files, options) : run_checks(kernel, files, options);
  } catch (const std::exception& error) {
    std::cerr << "ramglance-vm: " << error.what() << "\n";
    return 1;
  }
}
