#include "machines.hpp"

#include <algorithm>

#include "protocol.hpp"

namespace vm {

namespace {

// GKI builds this into the kernel's command line: with it no cgroup has
// pressure files, and only /proc/pressure/memory takes a trigger.
constexpr std::string_view no_cgroup_pressure = "cgroup_disable=pressure";

const std::vector<Machine> machines{
    // The GKI-grade kernels sign return addresses and mark branch targets:
    // only "max" has PAC and BTI (and 16 KiB pages). QEMU's own PAC
    // algorithm keeps them near cortex-a57 speed; the architected one
    // makes every call dearer.
    {.kernel_variant = "arm64",
     .qemu = "qemu-system-aarch64",
     .machine = "virt",
     .cpu = "max,pauth-impdef=on",
     .console = "ttyAMA0",
     .main_suite = protocol::suite::main_gki,
     .builtin_kernel_args = {"stack_depot_disable=on", no_cgroup_pressure},
     .selinux = true,
     .android_mm = true},
    {.kernel_variant = "arm64-6.12",
     .qemu = "qemu-system-aarch64",
     .machine = "virt",
     .cpu = "max,pauth-impdef=on",
     .console = "ttyAMA0",
     .android_mm = true},
    {"arm64-16k", "qemu-system-aarch64", "virt", "max,pauth-impdef=on", "ttyAMA0"},
    // KASAN, lockdep and kmemleak make every read about a hundred times
    // dearer under TCG: the other variants carry the full load. KASAN's
    // quarantine holds freed objects back, so slab grows with any load;
    // kmemleak looks for leaks here instead.
    {"arm64-debug", "qemu-system-aarch64", "virt", "cortex-a57", "ttyAMA0", "panic_on_warn=1",
     protocol::suite::robust_debug, "ramglance.load_reads=1000 ramglance.slab_check=off"},
    // Strict KCSAN also reports races whose value never changes. get_cred()
    // clears cred->non_rcu with a plain store on every open: a race of the
    // kernel's own, between any two openers of any file. At power-off,
    // native_stop_other_cpus() reads the online mask while the CPUs it
    // stops clear their own bits in it, now and then caught.
    {.kernel_variant = "x86_64-kcsan",
     .qemu = "qemu-system-x86_64",
     .machine = "pc",
     .cpu = "max",
     .console = "ttyS0",
     .known_kernel_reports = {"data-race in __alloc_file / __alloc_file",
                              "data-race in _find_first_bit+"}},
};

namespace suite = protocol::suite;

// The main boot is marketed above the smallest capacity, even with KASAN's
// shadow taking an eighth of it, so that withholding memory crosses a
// capacity step. Then one boot per capacity step, its -m leaving a usable
// total that rounds up to the step's whole GiB (under KASAN to one inside
// the step), one just above 8 GiB, one past the largest step, and the
// largest this host boots. The sizes are written out, as the steps are
// meant to come out; docs/testing.md has the MemTotal each variant shows.
constexpr std::string_view kasan = "arm64-debug";
const std::vector<Boot> boots{
    {.name = "main", .memory = "5G", .suite = suite::main, .marketed = {{6291456}}},
    {.name = "squatter",
     .memory = "1G",
     .suite = suite::squatter,
     .expected_warnings = {"proc_dir_entry '/proc/meminfo_sw' already registered"}},
    {.name = "memsize-4G", .memory = "4G", .suite = suite::memsize, .marketed = {{4194304}}},
    {.name = "memsize-6G", .memory = "6G", .suite = suite::memsize, .marketed = {{6291456}}},
    {.name = "memsize-8G", .memory = "8G", .suite = suite::memsize, .marketed = {{8388608}}},
    // Under KASAN these two round like the step below them: nothing new
    // for a boot that costs half a minute there.
    {.name = "memsize-8.25G",
     .memory = "8448M",
     .suite = suite::memsize,
     .marketed = {{12582912}},
     .skipped_on = {kasan}},
    {.name = "memsize-12G", .memory = "12G", .suite = suite::memsize, .marketed = {{12582912}}},
    {.name = "memsize-16G", .memory = "16G", .suite = suite::memsize, .marketed = {{16777216}}},
    {.name = "memsize-24G", .memory = "24G", .suite = suite::memsize, .marketed = {{25165824}}},
    {.name = "memsize-32G", .memory = "32G", .suite = suite::memsize, .marketed = {{33554432}}},
    {.name = "memsize-33G",
     .memory = "33G",
     .suite = suite::memsize,
     .marketed = {{34603008}},
     .skipped_on = {kasan}},
    {.name = "memsize-40G",
     .memory = "40G",
     .suite = suite::memsize,
     .marketed = {{36700160, kasan}, {41943040}}},
};
// Misuse and load, as much memory as the main boot: with transparent huge
// pages on, the kernel keeps more free for them, and with a smaller RAM the
// reserve left MemAvailable within 4 MiB of MemFree (6.12, 2G and 3G). The
// pressure check's page cache comes from a 64 MiB ram disk (/dev/ram0).
constexpr std::string_view robustness_memory = "5G";
constexpr std::string_view robustness_kernel_args = "brd.rd_nr=1 brd.rd_size=65536";

// The pressure watch in a fresh guest, and on a kernel told to keep no PSI.
// The first waits on a cgroup's memory.pressure: this boot keeps cgroup
// pressure on.
const std::vector<Boot> pressure_boots{
    {.name = "pressure",
     .memory = "1G",
     .suite = suite::pressure,
     .without_builtin_args = {no_cgroup_pressure}},
    {.name = "psi-off", .memory = "1G", .suite = suite::psi_off, .kernel_args = "psi=0"},
};

// arm64 refuses to take boot memory offline (and warns), so the memory that
// goes offline is plugged in by virtio-mem and onlined movable. 4 GiB less
// what the kernel keeps is marketed as 4 GiB, with the plugged memory as
// 6 GiB: a marketed size worked out anew would change as it goes offline.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + "M"; }
const std::string hotplug_backend =
    "memory-backend-ram,id=hotplug,reserve=off,size=" + mib(protocol::hotplugged_bytes);
const std::string hotplug_device =
    "virtio-mem-pci,memdev=hotplug,requested-size=" + mib(protocol::hotplugged_bytes);
const std::string mm_kernel_args =
    "cma=" + mib(protocol::cma_bytes) + " memhp_default_state=online_movable";
const Boot mm{.name = suite::mm,
              .memory = "4G",
              .max_memory = "5G",
              .suite = suite::mm,
              .kernel_args = mm_kernel_args,
              .qemu_args = {"-object", hotplug_backend, "-device", hotplug_device}};

const Boot demo{.name = "demo", .memory = "2G", .suite = suite::demo};

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// A boot that provokes a warning on purpose must not panic on it.
std::string kernel_command_line(const Machine& machine, const Boot& boot) {
  std::string line = joined({"console=", machine.console, " panic=-1 ", protocol::suite_parameter,
                             "=", boot.suite, " ", machine.guest_args});
  if (auto marketed = planned_marketed_kib(machine, boot))
    line += joined({" ", protocol::marketed_parameter, "=", std::to_string(*marketed)});
  if (boot.expected_warnings.empty() && !machine.kernel_args.empty())
    line += joined({" ", machine.kernel_args});
  if (!boot.kernel_args.empty()) line += joined({" ", boot.kernel_args});
  for (std::string_view arg : machine.builtin_kernel_args)
    if (std::ranges::find(boot.without_builtin_args, arg) == boot.without_builtin_args.end())
      line += joined({" ", arg});
  return line;
}

}  // namespace

const Machine* find_machine(std::string_view kernel_variant) {
  for (const Machine& machine : machines)
    if (machine.kernel_variant == kernel_variant) return &machine;
  return nullptr;
}

std::optional<std::uint64_t> planned_marketed_kib(const Machine& machine, const Boot& boot) {
  for (const MarketedSize& size : boot.marketed)
    if (size.kernel_variant.empty() || size.kernel_variant == machine.kernel_variant)
      return size.kib;
  return std::nullopt;
}

std::vector<Boot> check_boots(const Machine& machine) {
  std::vector<Boot> all;
  for (Boot boot : boots) {
    if (std::ranges::find(boot.skipped_on, machine.kernel_variant) != boot.skipped_on.end())
      continue;
    if (boot.suite == suite::main) boot.suite = machine.main_suite;
    all.push_back(boot);
  }
  all.push_back({.name = "robust",
                 .memory = robustness_memory,
                 .suite = machine.robustness_suite,
                 .kernel_args = robustness_kernel_args});
  all.insert(all.end(), pressure_boots.begin(), pressure_boots.end());
  if (machine.selinux)
    for (std::string_view name : {suite::selinux, suite::selinux_late, suite::selinux_unlabeled})
      all.push_back({.name = name, .memory = "1G", .suite = name, .marketed = {{4194304}}});
  if (machine.android_mm) all.push_back(mm);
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
      "-m", boot.max_memory.empty() ? std::string(boot.memory)
                                    : joined({boot.memory, ",maxmem=", boot.max_memory}),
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
