#include "machines.hpp"

namespace vm {

namespace {

const std::vector<Machine> machines{
    // The GKI-grade kernels sign return addresses and mark branch targets:
    // only "max" has PAC and BTI (and 16 KiB pages). QEMU's own PAC
    // algorithm keeps them near cortex-a57 speed; the architected one
    // makes every call dearer.
    {"arm64", "qemu-system-aarch64", "virt", "max,pauth-impdef=on", "ttyAMA0"},
    {"arm64-6.12", "qemu-system-aarch64", "virt", "max,pauth-impdef=on", "ttyAMA0"},
    {"arm64-16k", "qemu-system-aarch64", "virt", "max,pauth-impdef=on", "ttyAMA0"},
    // KASAN, lockdep and kmemleak make every read about a hundred times
    // dearer under TCG: the other variants carry the full load. KASAN's
    // quarantine holds freed objects back, so slab grows with any load;
    // kmemleak looks for leaks here instead.
    {"arm64-debug", "qemu-system-aarch64", "virt", "cortex-a57", "ttyAMA0", "panic_on_warn=1",
     "robust-debug", "ramglance.load_reads=1000 ramglance.slab_check=off"},
    // Strict KCSAN also reports races whose value never changes. get_cred()
    // clears cred->non_rcu with a plain store on every open: a race of the
    // kernel's own, between any two openers of any file.
    {"x86_64-kcsan", "qemu-system-x86_64", "pc", "max", "ttyS0", "", "robust", "",
     {"data-race in __alloc_file / __alloc_file"}},
};

// The main boot is marketed above the smallest capacity, even with KASAN's
// shadow taking an eighth of it, so that withholding memory crosses a
// capacity step; the others cover the rounding at real sizes, up to one
// larger than this host.
const std::vector<Boot> boots{
    {"main", "5G", "main", {}},
    {"squatter", "1G", "squatter", {"proc_dir_entry '/proc/meminfo_sw' already registered"}},
    {"memsize-3G", "3G", "memsize", {}},
    {"memsize-7.5G", "7680M", "memsize", {}},
    {"memsize-8G", "8G", "memsize", {}},
    {"memsize-12G", "12G", "memsize", {}},
    {"memsize-40G", "40G", "memsize", {}},
};
// Misuse and load: 2G leaves a debug kernel's shadow memory room.
constexpr std::string_view robustness_memory = "2G";

const Boot demo{"demo", "2G", "demo", {}};

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// A boot that provokes a warning on purpose must not panic on it.
std::string kernel_command_line(const Machine& machine, const Boot& boot) {
  std::string line = joined({"console=", machine.console, " panic=-1 ramglance.suite=", boot.suite,
                             " ", machine.guest_args});
  if (boot.expected_warnings.empty() && !machine.kernel_args.empty())
    line += joined({" ", machine.kernel_args});
  return line;
}

}  // namespace

const Machine* find_machine(std::string_view kernel_variant) {
  for (const Machine& machine : machines)
    if (machine.kernel_variant == kernel_variant) return &machine;
  return nullptr;
}

std::vector<Boot> check_boots(const Machine& machine) {
  std::vector<Boot> all = boots;
  all.push_back({"robust", robustness_memory, machine.robustness_suite, {}});
  return all;
}

const Boot& demo_boot() { return demo; }

std::vector<std::string_view> tolerated_reports(const Machine& machine, const Boot& boot) {
  std::vector<std::string_view> tolerated = boot.expected_warnings;
  tolerated.insert(tolerated.end(), machine.known_kernel_reports.begin(),
                   machine.known_kernel_reports.end());
  return tolerated;
}

// RAM comes from a backend that reserves nothing up front, so a guest may
// be given more memory than the host has as long as it does not touch it.
std::vector<std::string> qemu_command(const Machine& machine, const Boot& boot,
                                      const BootFiles& files) {
  // clang-format off
  std::vector<std::string> command{
      std::string(machine.qemu),
      "-M", joined({machine.machine, ",memory-backend=ram"}),
      "-cpu", std::string(machine.cpu),
      "-smp", std::to_string(vcpus),
      "-nographic", "-no-reboot", "-nic", "none",
      "-object", joined({"memory-backend-ram,id=ram,reserve=off,size=", boot.memory}),
      "-m", std::string(boot.memory),
      "-kernel", files.kernel,
      "-initrd", files.initramfs,
      "-append", kernel_command_line(machine, boot),
      "-drive", joined({"file=", files.disk, ",format=raw,if=none,id=scratch"}),
      "-device", "virtio-blk-pci,drive=scratch",
  };
  // clang-format on
  command.insert(command.end(), boot.qemu_args.begin(), boot.qemu_args.end());
  return command;
}

}  // namespace vm
