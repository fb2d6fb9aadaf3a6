#include "machines.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "protocol.hpp"

namespace vm {

namespace {

// GKI builds this into the kernel's command line (builtin_kernel_args in a
// variant file): with it no cgroup has pressure files, and only
// /proc/pressure/memory takes a trigger.
constexpr std::string_view no_cgroup_pressure = "cgroup_disable=pressure";

// What a variant file sets for scripts/kernel and the scripts around it.
constexpr std::string_view build_names[] = {"arch",   "make_flags",   "image",
                                            "source", "symbol_lists", "boot_alone"};
// What a machine file sets.
constexpr std::string_view machine_names[] = {"arch_option", "qemu",           "qemu_machine",
                                              "qemu_cpu",    "console",        "earlycon",
                                              "image",       "console_options"};

namespace suite = protocol::suite;

constexpr std::uint64_t gib(std::uint64_t count) { return count << 20; }

// The main boot is marketed above the smallest capacity, even with KASAN's
// shadow taking an eighth of it, so that withholding memory crosses a
// capacity step. Then one boot per capacity step, its -m leaving a usable
// total that rounds up to the step's whole GiB (under KASAN to one inside
// the step), one just above 8 GiB, one past the largest step, and the
// largest this host boots. The sizes are written out, as the steps are
// meant to come out; docs/testing.md has the MemTotal each variant shows.
// The -m sizes fit the project's kernels: a kernel that keeps more for
// itself lands a boot beside its step, and the runner boots it again
// (memory_steps.hpp).
constexpr std::string_view kasan = "arm64-debug";
const std::vector<Boot> boots{
    {.name = "main", .memory = "5G", .suite = suite::main, .marketed = {{gib(6), gib(4)}}},
    {.name = "squatter",
     .memory = "1G",
     .suite = suite::squatter,
     .expected_warnings = {"proc_dir_entry '/proc/meminfo_sw' already registered"}},
    {.name = "memsize-4G", .memory = "4G", .suite = suite::memsize, .marketed = {{gib(4), 0}}},
    {.name = "memsize-6G", .memory = "6G", .suite = suite::memsize, .marketed = {{gib(6), gib(4)}}},
    {.name = "memsize-8G", .memory = "8G", .suite = suite::memsize, .marketed = {{gib(8), gib(6)}}},
    // Under KASAN these two round like the step below them: nothing new
    // for a boot that costs half a minute there.
    {.name = "memsize-8.25G",
     .memory = "8448M",
     .suite = suite::memsize,
     .marketed = {{gib(12), gib(8)}},
     .skipped_on = {kasan}},
    // The same on a kernel that keeps about 70 MiB more for itself, as
    // GKI's do: a 16 MiB log buffer and its records' index take that from
    // MemTotal, the first boot misses the step and the second lands on it.
    {.name = "memsize-8.25G-reserving",
     .memory = "8448M",
     .suite = suite::memsize,
     .kernel_args = "log_buf_len=16M",
     .marketed = {{gib(12), gib(8)}},
     .only_on = {"arm64"}},
    {.name = "memsize-12G",
     .memory = "12G",
     .suite = suite::memsize,
     .marketed = {{gib(12), gib(8)}}},
    {.name = "memsize-16G",
     .memory = "16G",
     .suite = suite::memsize,
     .marketed = {{gib(16), gib(12)}}},
    {.name = "memsize-24G",
     .memory = "24G",
     .suite = suite::memsize,
     .marketed = {{gib(24), gib(16)}}},
    {.name = "memsize-32G",
     .memory = "32G",
     .suite = suite::memsize,
     .marketed = {{gib(32), gib(24)}}},
    {.name = "memsize-33G",
     .memory = "33G",
     .suite = suite::memsize,
     .marketed = {{gib(33), gib(32)}},
     .skipped_on = {kasan}},
    {.name = "memsize-40G",
     .memory = "40G",
     .suite = suite::memsize,
     .marketed = {{gib(35), gib(34), kasan}, {gib(40), gib(39)}}},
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
  std::string line =
      joined({"console=", machine.console, " earlycon=", machine.earlycon, " panic=-1 ",
              protocol::suite_parameter, "=", boot.suite, " ", machine.guest_args});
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

namespace {

// The NAME=VALUE settings of a machine or variant file, one at a time to
// `take`, which says what is wrong with one, if anything.
using Take =
    std::function<std::optional<std::string>(std::string_view name, std::string_view value)>;

std::expected<void, std::string> read_settings(std::string_view text, const Take& take) {
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](std::string_view why) {
      return std::unexpected(joined({"line ", std::to_string(line_number), ": ", why}));
    };
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("no NAME=VALUE");
    const std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (value.starts_with('"')) {
      if (value.size() < 2 || !value.ends_with('"')) return fail("an unclosed quote");
      value = value.substr(1, value.size() - 2);
    } else if (value.find_first_of(" \t\"'") != std::string_view::npos) {
      return fail("spaces or quotes outside double quotes");
    }
    if (auto problem = take(name, value)) return fail(*problem);
  }
  return {};
}

std::string no_setting(std::string_view name) { return joined({"no setting '", name, "'"}); }

// What a machine file and a variant file may both set.
bool take_qemu_side(Machine& machine, std::string_view name, std::string_view value) {
  if (name == "qemu_machine")
    machine.machine = value;
  else if (name == "qemu_cpu")
    machine.cpu = value;
  else
    return false;
  return true;
}

// Each file read once and kept, by its path, for the machine that views it.
const Machine* find_in(std::string_view dir, std::string_view name,
                       std::expected<Machine, std::string> (*read)(std::string_view,
                                                                   std::string_view)) {
  struct File {
    std::string name, text;
    Machine machine;
  };
  static std::map<std::string, std::unique_ptr<File>, std::less<>> files;
  const std::string path = joined({dir, "/", name});
  if (auto found = files.find(path); found != files.end()) return &found->second->machine;
  std::ifstream in(path);
  if (!in) return nullptr;
  auto entry = std::make_unique<File>();
  entry->name = name;
  entry->text = (std::ostringstream() << in.rdbuf()).str();
  auto machine = read(entry->name, entry->text);
  if (!machine) {
    std::cerr << path << ": " << machine.error() << "\n";
    return nullptr;
  }
  entry->machine = *machine;
  return &files.emplace(path, std::move(entry)).first->second->machine;
}

}  // namespace

std::expected<Machine, std::string> parse_machine_record(std::string_view name,
                                                         std::string_view text) {
  Machine machine;
  machine.kernel_variant = name;
  std::vector<std::string_view> set;
  auto read = read_settings(text, [&](std::string_view key, std::string_view value) {
    set.push_back(key);
    if (take_qemu_side(machine, key, value)) return std::optional<std::string>();
    if (key == "arch_option")
      machine.arch_option = value;
    else if (key == "qemu")
      machine.qemu = value;
    else if (key == "console")
      machine.console = value;
    else if (key == "console_options")
      machine.console_options = words(value);
    else if (key == "earlycon")
      machine.earlycon = value;
    else if (key == "image")
      machine.image = value;
    else
      return std::optional(no_setting(key));
    return std::optional<std::string>();
  });
  if (!read) return std::unexpected(read.error());
  for (std::string_view needed : machine_names)
    if (std::ranges::find(set, needed) == set.end())
      return std::unexpected(joined({"no ", needed,
                                     ": a machine file sets each of arch_option, "
                                     "qemu, qemu_machine, qemu_cpu, console, earlycon, "
                                     "console_options and image"}));
  return machine;
}

std::expected<Machine, std::string> parse_machine(std::string_view kernel_variant,
                                                  std::string_view text) {
  // The machine first, wherever its line is, so that the rest overrides it.
  std::string_view machine_name;
  auto named = read_settings(text, [&](std::string_view name, std::string_view value) {
    if (name == "machine") machine_name = value;
    return std::optional<std::string>();
  });
  if (!named) return std::unexpected(named.error());
  if (machine_name.empty()) return std::unexpected("no machine: a variant names its machine");
  const Machine* record = find_machine_record(machine_name);
  if (!record) return std::unexpected(joined({"no machine '", machine_name, "'"}));
  Machine machine = *record;
  machine.kernel_variant = kernel_variant;
  auto read = read_settings(text, [&](std::string_view name, std::string_view value) {
    std::optional<std::string> problem;
    if (name == "machine" || take_qemu_side(machine, name, value)) {
    } else if (name == "kernel_args") {
      machine.kernel_args = value;
    } else if (name == "guest_args") {
      machine.guest_args = value;
    } else if (name == "robustness_suite") {
      if (value != protocol::suite::robust && value != protocol::suite::robust_debug)
        problem = joined({"no robustness suite '", value, "'"});
      machine.robustness_suite = value;
    } else if (name == "main_suite") {
      if (value != protocol::suite::main && value != protocol::suite::main_gki)
        problem = joined({"no main suite '", value, "'"});
      machine.main_suite = value;
    } else if (name == "known_kernel_report") {
      machine.known_kernel_reports.push_back(value);
    } else if (name == "builtin_kernel_args") {
      machine.builtin_kernel_args = words(value);
    } else if (name == "fragments") {
      const std::vector<std::string_view> fragments = words(value);
      machine.selinux = std::ranges::find(fragments, "selinux") != fragments.end();
      machine.android_mm = std::ranges::find(fragments, "android-mm") != fragments.end();
    } else if (std::ranges::find(build_names, name) == std::end(build_names)) {
      problem = no_setting(name);
    }
    return problem;
  });
  if (!read) return std::unexpected(read.error());
  return machine;
}

std::vector<std::string_view> words(std::string_view value) {
  std::vector<std::string_view> out;
  for (std::size_t at = value.find_first_not_of(' '); at != std::string_view::npos;
       at = value.find_first_not_of(' ', at)) {
    const std::size_t word_end = std::min(value.find(' ', at), value.size());
    out.push_back(value.substr(at, word_end - at));
    at = word_end;
  }
  return out;
}

const Machine* find_machine(std::string_view kernel_variant) {
  return find_in(RAMGLANCE_VARIANTS_DIR, kernel_variant, parse_machine);
}

const Machine* find_machine_record(std::string_view name) {
  return find_in(RAMGLANCE_MACHINES_DIR, name, parse_machine_record);
}

std::vector<std::string> machine_record_names() {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(RAMGLANCE_MACHINES_DIR))
    names.push_back(file.path().filename());
  std::ranges::sort(names);
  return names;
}

namespace {

// Whether `named`, a variant a boot names, stands for `machine`.
bool names(std::string_view named, const Machine& machine) {
  return named == machine.kernel_variant || (named == kasan && machine.kasan_shadow);
}

}  // namespace

const MarketedSize* planned_marketed(const Machine& machine, const Boot& boot) {
  for (const MarketedSize& size : boot.marketed)
    if (size.kernel_variant.empty() || names(size.kernel_variant, machine)) return &size;
  return nullptr;
}

std::optional<std::uint64_t> planned_marketed_kib(const Machine& machine, const Boot& boot) {
  if (const MarketedSize* size = planned_marketed(machine, boot)) return size->kib;
  return std::nullopt;
}

std::vector<Boot> check_boots(const Machine& machine) {
  std::vector<Boot> all;
  for (Boot boot : boots) {
    const auto named = [&](std::string_view variant) { return names(variant, machine); };
    if (std::ranges::any_of(boot.skipped_on, named) ||
        (!boot.only_on.empty() && std::ranges::none_of(boot.only_on, named)))
      continue;
    if (boot.suite == suite::main) boot.suite = machine.main_suite;
    all.push_back(boot);
  }
  all.push_back({.name = "robust",
                 .memory = robustness_memory,
                 .suite = machine.robustness_suite,
                 .kernel_args = robustness_kernel_args,
                 .needs_the_cores = true});
  all.insert(all.end(), pressure_boots.begin(), pressure_boots.end());
  if (machine.selinux)
    for (std::string_view name : {suite::selinux, suite::selinux_late, suite::selinux_unlabeled})
      all.push_back({.name = name, .memory = "1G", .suite = name, .marketed = {{gib(4), 0}}});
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
      "-M", joined({machine.machine, machine.mte ? ",mte=on" : "", ",memory-backend=ram"}),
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
