#include "kernel_machine.hpp"

#include <algorithm>
#include <deque>

#include "protocol.hpp"

namespace vm {

namespace {

// Text a machine views, made here: kept as long as the program runs.
std::string_view kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text));
}

std::string refused(std::string_view option, const kconfig::Config& config, std::string_view why) {
  return "CONFIG_" + std::string(option) + " is " +
         std::string(kconfig::describe(config.state(option))) + ": " + std::string(why);
}

}  // namespace

std::expected<Machine, std::string> fitted(Machine machine, const kconfig::Config& config) {
  for (std::string_view option : machine.console_options)
    if (!config.built_in(option))
      return std::unexpected(refused(option, config,
                                     "the runner reads the kernel's console on " +
                                         std::string(machine.console) + " through it"));
  if (!config.built_in("BLK_DEV_INITRD"))
    return std::unexpected(
        refused("BLK_DEV_INITRD", config, "the guest comes to the kernel as an initramfs"));
  if (config.built_in("HVC_DCC"))
    return std::unexpected(
        refused("HVC_DCC", config,
                "its console oopses at console init under QEMU's TCG, so the kernel "
                "cannot boot here"));

  machine.kasan_shadow = machine.kasan_shadow || config.built_in("KASAN_GENERIC");
  if (machine.arch_option == "ARM64") {
    // Hardware-tag KASAN is the kernel's own checker where the device
    // gives it tag storage: booted so, as a device that does.
    machine.mte = config.built_in("ARM64_MTE") && config.built_in("KASAN_HW_TAGS");
    // Only "max" has PAC, BTI, MTE and 16 KiB pages; QEMU's own PAC
    // algorithm is the cheaper one.
    if (config.built_in("ARM64_PTR_AUTH") || config.built_in("ARM64_BTI_KERNEL"))
      machine.cpu = "max,pauth-impdef=on";
    else if ((config.built_in("ARM64_16K_PAGES") || config.built_in("ARM64_MTE")) &&
             !machine.cpu.starts_with("max"))
      machine.cpu = "max";
  }

  const std::string built_in_line = config.string("CMDLINE").value_or("");
  if (built_in_line.empty()) return machine;
  for (std::string_view force : {"CMDLINE_FORCE", "CMDLINE_OVERRIDE"})
    if (config.built_in(force))
      return std::unexpected(refused(force, config,
                                     "the kernel ignores the command line QEMU passes, which "
                                     "names the guest's suite"));
  // Android's arm64 trees append -append to the built-in line
  // (CMDLINE_EXTEND), as x86 does unless told to override; otherwise
  // -append replaces it (CMDLINE_FROM_BOOTLOADER).
  const bool line_kept = config.built_in("CMDLINE_EXTEND") || machine.arch_option == "X86_64";
  const std::vector<std::string_view> line = words(kept(built_in_line));
  std::vector<std::string_view> gki;
  for (std::string_view arg : gki_builtin_args)
    if (std::ranges::find(line, arg) != line.end()) gki.push_back(arg);
  // Booted with GKI's arguments, the main boot checks what they do.
  if (std::ranges::find(gki, "cgroup_disable=pressure") != gki.end())
    machine.main_suite = protocol::suite::main_gki;
  if (line_kept) {
    // They are the kernel's own then: no boot can leave one out.
    machine.builtin_kernel_args.clear();
    machine.kernel_own_args = line;
  } else {
    machine.builtin_kernel_args = gki;
  }
  return machine;
}

std::expected<Machine, std::string> machine_for_kernel(const kconfig::Config& config,
                                                       std::string_view column) {
  std::string known;
  for (const std::string& name : machine_record_names()) {
    const Machine* record = find_machine_record(name);
    if (!record) return std::unexpected("vm/kernel/machines/" + name + " is no machine");
    if (config.built_in(record->arch_option)) {
      Machine machine = *record;
      machine.kernel_variant = kept(std::string(column));
      // What the kernel has decides which of these boots run.
      machine.selinux = machine.android_mm = true;
      return fitted(machine, config);
    }
    known.append(known.empty() ? "CONFIG_" : ", CONFIG_").append(record->arch_option);
  }
  return std::unexpected("the kernel's architecture is none the runner boots: " + known);
}

}  // namespace vm
