// ramglance-bench: boots the test kernel in QEMU to measure what a read of
// each of the module's entries costs, and prints one table.
//
//   ramglance-bench --variant NAME --kernel IMAGE --guest INIT --module KO...
//                   --work DIR [--csv FILE] [--timeout SECONDS]
//
// The modules must include ramglance.ko and null_entry.ko. The first boot
// counts instructions per read; the second times readers on 1, 2 and 4
// vCPUs; one more for each count of ram disks counts instructions per read
// of what walks the block devices. The figures also go to FILE (default
// DIR/bench.csv). The exit status is 1 if a boot failed or left a figure
// out, whatever the figures.
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_boot.hpp"
#include "bench_report.hpp"
#include "console.hpp"
#include "machines.hpp"
#include "protocol.hpp"
#include "qemu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vm;

// One vCPU (this -smp comes after the machine's and wins) counting
// instructions: a guest nanosecond is then one instruction, whatever the
// host does, and no idle vCPU's timer ticks land in the counts.
const std::vector<std::string_view> counting_instructions{"-smp", "1", "-icount",
                                                          "shift=0,sleep=off"};
namespace suite = protocol::bench::suite;
const Boot reads_boot{.name = suite::reads,
                      .memory = "2G",
                      .suite = suite::reads,
                      .qemu_args = counting_instructions};
const Boot block_devices_boot{.name = suite::block_devices,
                              .memory = "2G",
                              .suite = suite::block_devices,
                              .qemu_args = counting_instructions};
// Every vCPU on a host thread of its own; the guest's clock is the host's.
const Boot scaling_boot{.name = suite::scaling,
                        .memory = "2G",
                        .suite = suite::scaling,
                        .qemu_args = {"-accel", "tcg,thread=multi"}};

// The guest does not use its scratch disk here.
constexpr std::uintmax_t disk_bytes = std::uintmax_t{1} << 20;

struct Options {
  BootOptions boot;
  fs::path csv;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "ramglance-bench: " << problem << "\n"
            << "usage: ramglance-bench --variant NAME --kernel IMAGE --guest INIT --module KO...\n"
            << "                       --work DIR [--csv FILE] [--timeout SECONDS]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  // The scaling boot alone takes a minute.
  options.boot.timeout = std::chrono::seconds(300);
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--csv")
      options.csv = value;
    else if (!options.boot.take(flag, value))
      usage("unknown option " + flag);
  }
  if (const std::string missing = options.boot.missing(); !missing.empty()) usage(missing);
  if (options.csv.empty()) options.csv = options.boot.work / "bench.csv";
  return options;
}

// The host CPUs this process, and so QEMU, may run on.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Boots once, with `kernel_args` added to the boot's, and adds the boot's
// figures; returns what went wrong.
std::vector<std::string> run_boot(const Machine& machine, const Boot& boot,
                                  const std::string& kernel_args, const BootFiles& files,
                                  const Options& options, Figures& figures) {
  const std::string name = std::string(boot.name) + (kernel_args.empty() ? "" : " " + kernel_args);
  const fs::path console_log =
      options.boot.work /
      (std::string(boot.name) + (kernel_args.empty() ? "" : "-" + kernel_args) + ".console");
  std::cout << "Booting " << name << "..." << std::flush;
  const QemuRun run = run_qemu(with_kernel_args(qemu_command(machine, boot, files), kernel_args),
                               options.boot.timeout, console_log);
  std::printf(" %.0f s\n", run.elapsed.count());
  std::fflush(stdout);

  std::vector<std::string> problems = qemu_problems(run, options.boot.timeout);
  for (std::string& problem : kernel_problems(run.console, boot.expected_warnings))
    problems.push_back(std::move(problem));
  if (auto read = read_figures(run.console))
    figures.merge(*read);
  else
    problems.push_back(read.error());
  for (std::string& problem : problems)
    problem = name + ": " + problem + " (console: " + console_log.string() + ")";
  return problems;
}

int run(const Machine& machine, const Options& options) {
  const BootFiles files = write_boot_files(options.boot, disk_bytes);
  Figures figures;
  std::vector<std::string> problems;
  std::vector<std::pair<const Boot*, std::string>> boots{{&reads_boot, ""}, {&scaling_boot, ""}};
  for (const unsigned disks : ram_disk_counts)
    boots.emplace_back(&block_devices_boot, "brd.rd_nr=" + std::to_string(disks));
  for (const auto& [boot, kernel_args] : boots)
    for (std::string& problem : run_boot(machine, *boot, kernel_args, files, options, figures))
      problems.push_back(std::move(problem));

  const BenchReport report = make_report(figures);
  for (const std::string& name : report.missing) problems.push_back("no figure " + name);
  std::cout << "\n";
  print_report(std::cout, report);
  fs::create_directories(fs::absolute(options.csv).parent_path());
  std::ofstream csv(options.csv);
  write_csv(csv, report);
  if (!csv.flush()) problems.push_back("cannot write " + options.csv.string());

  const unsigned host_cpus = usable_cpus();
  std::cout << "\nThe " << machine.kernel_variant << " test kernel in " << machine.qemu << ", on "
            << host_cpus << " host CPUs. Figures: " << options.csv.string() << "\n";
  if (host_cpus < reader_counts.back())
    std::cout << "With fewer host CPUs than readers, the readers take turns: the scaling\n"
                 "figures are the host's, not the module's.\n";
  for (const std::string& problem : problems) std::cout << "problem: " << problem << "\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const Machine* machine = find_machine(options.boot.variant);
  if (!machine) usage("no QEMU machine for kernel variant " + options.boot.variant);
  try {
    return run(*machine, options);
  } catch (const std::exception& error) {
    std::cerr << "ramglance-bench: " << error.what() << "\n";
    return 1;
  }
}
