// What the bench boots: how QEMU runs each kind of test kernel, and the
// boots that make up a run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace vm {

// The QEMU side of a kernel variant: its machine's file in
// vm/kernel/machines, with what the variant's file in vm/kernel/variants
// (which scripts/kernel reads the build side of) sets over it.
struct Machine {
  // The variant, or the column a user's kernel is shown in.
  std::string_view kernel_variant;
  // The Kconfig option that selects the machine's architecture.
  std::string_view arch_option;
  std::string_view qemu;
  std::string_view machine;
  std::string_view cpu;
  // The machine gives the kernel MTE's tag storage (QEMU's mte=on), as a
  // device's bootloader does.
  bool mte = false;
  // The kernel's name for the serial port QEMU puts on standard output.
  std::string_view console;
  // What the kernel must have built in for that console.
  std::vector<std::string_view> console_options = {};
  // The same port as the kernel's early console (earlycon=), which prints
  // from the kernel's first line on: a kernel that dies before its console
  // is up, or that builds in another, still shows why.
  std::string_view earlycon;
  // The boot image under the kernel's build directory.
  std::string_view image;
  // Kernel arguments of every boot that provokes no warning on purpose.
  std::string_view kernel_args = "";
  // The guest suite that tries misuse and load; debug kernels also fail
  // allocations under it and look for leaks.
  std::string_view robustness_suite = protocol::suite::robust;
  // Settings of the guest's checks, on every boot's kernel command line.
  std::string_view guest_args = "";
  // Reports of the kernel's own making, by title, that say nothing of the
  // module.
  std::vector<std::string_view> known_kernel_reports = {};
  // The main boot's suite: a kernel booted as GKI's are checks more there.
  std::string_view main_suite = protocol::suite::main;
  // What GKI's kernels build into their command line, as far as it applies
  // to this kernel (docs/kernels.md): after every boot's own arguments, as
  // CONFIG_CMDLINE_EXTEND appends it.
  std::vector<std::string_view> builtin_kernel_args = {};
  // The kernel's own built-in command line, where it keeps it and -append
  // comes after it: a boot cannot leave out any of it.
  std::vector<std::string_view> kernel_own_args = {};
  // The kernel has SELinux: the machine also boots the module under an
  // enforcing test policy.
  bool selinux = false;
  // The kernel has Android's memory management (huge pages, CMA, memory
  // hotplug): the machine also boots the module with memory that moves.
  bool android_mm = false;
  // Generic KASAN's shadow takes an eighth of the memory: the memory sizes
  // come out as on the KASAN variant's.
  bool kasan_shadow = false;
};

// The machine of vm/kernel/variants/NAME, read once; nothing (and why, on
// standard error) if there is no such file or it is not a machine's.
const Machine* find_machine(std::string_view kernel_variant);
// The machine of vm/kernel/machines/NAME alone, likewise.
const Machine* find_machine_record(std::string_view name);
// The names of vm/kernel/machines, sorted.
std::vector<std::string> machine_record_names();

// A machine file's or a variant file's settings: NAME=VALUE lines, a value
// in double quotes where it has spaces, a list a value of words or a NAME
// repeated for each entry, # comments. The names are those Machine's fields
// say, with qemu_machine and qemu_cpu for machine and cpu. A machine file
// sets arch_option, qemu, qemu_machine, qemu_cpu, console, earlycon,
// console_options and image, all of them. A variant file names its
// machine (machine=NAME), may set qemu_machine and qemu_cpu over it, and
// sets the rest: a known_kernel_report for each of known_kernel_reports,
// selinux and android_mm read from the config fragments; those of the
// build are scripts/kernel's. Each machine views its name and `text`.
std::expected<Machine, std::string> parse_machine_record(std::string_view name,
                                                         std::string_view text);
std::expected<Machine, std::string> parse_machine(std::string_view kernel_variant,
                                                  std::string_view text);

// The words of `text`, split at spaces.
std::vector<std::string_view> words(std::string_view text);

// The marketed size meminfo_spec must show, in KiB, written out, and the
// capacity step it stands for: the usable totals above `above_kib` and at
// most `kib`, where the boot aims its MemTotal. On every variant, or on the
// one named where its usable total differs (KASAN's shadow takes an eighth
// of the memory), and on kernels with that shadow.
struct MarketedSize {
  std::uint64_t kib;
  std::uint64_t above_kib;
  std::string_view kernel_variant = "";
};

struct Boot {
  std::string_view name;
  std::string_view memory;  // as for -m
  // Room for memory plugged in later, as for -m's maxmem=; none if empty.
  std::string_view max_memory = "";
  std::string_view suite;  // what the guest runs: ramglance.suite=
  // Kernel warnings this boot provokes on purpose, by their message.
  std::vector<std::string_view> expected_warnings = {};
  // Kernel arguments of this boot alone.
  std::string_view kernel_args = "";
  // QEMU arguments of this boot alone, after the machine's.
  std::vector<std::string_view> qemu_args = {};
  // For a suite that checks the marketed size: the variants' own first.
  std::vector<MarketedSize> marketed = {};
  // Of the machine's built-in kernel arguments, those this boot leaves out.
  std::vector<std::string_view> without_builtin_args = {};
  // Variants that leave this boot out (and kernels with KASAN's shadow,
  // where the KASAN variant does).
  std::vector<std::string_view> skipped_on = {};
  // The variants alone that take this boot, if any are named.
  std::vector<std::string_view> only_on = {};
  // Kernels building in the background are stopped while it runs
  // (background_builds.hpp).
  bool needs_the_cores = false;
};

// What meminfo_spec must show in `boot` on `machine`, and the step it
// stands for, if the boot says.
const MarketedSize* planned_marketed(const Machine& machine, const Boot& boot);
std::optional<std::uint64_t> planned_marketed_kib(const Machine& machine, const Boot& boot);

// The boots of a check run on `machine`.
std::vector<Boot> check_boots(const Machine& machine);
const Boot& demo_boot();

inline constexpr int vcpus = 4;

struct BootFiles {
  std::string kernel;
  std::string initramfs;
  std::string disk;
};

// What a boot may show in its kernel log without failing: the warnings it
// provokes and the machine's known reports.
std::vector<std::string_view> tolerated_reports(const Machine& machine, const Boot& boot);

// The full QEMU command line for one boot.
std::vector<std::string> qemu_command(const Machine& machine, const Boot& boot,
                                      const BootFiles& files);

}  // namespace vm
