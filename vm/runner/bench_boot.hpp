// What every boot of the bench needs besides its machine: the options that
// name its files, the files written out, and a word on how QEMU fared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "machines.hpp"
#include "qemu.hpp"

namespace vm {

// --variant NAME | --kconfig CONFIG --column NAME, --kernel IMAGE --guest
// INIT --module KO... --work DIR [--file FILE]... [--kernel-module KO]...
// [--timeout SECONDS]; each --file goes to the guest's root under its file
// name, as the modules do; the kernel's own modules go under
// protocol::kernel_modules_dir, to be loaded in the order given.
struct BootOptions {
  std::string variant;
  // A kernel's .config: with --variant, that variant's build; without, a
  // user's kernel, shown as `column`.
  std::filesystem::path kconfig;
  std::string column;
  std::filesystem::path kernel;
  std::filesystem::path guest;
  std::vector<std::filesystem::path> modules;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> kernel_modules;
  std::filesystem::path work;
  std::chrono::seconds timeout{120};

  // Takes `flag` and its value if it is one of the above; false if not.
  bool take(std::string_view flag, const std::string& value);
  // What is missing, for a usage message; empty if nothing: of all, or of
  // what names the kernel.
  std::string missing() const;
  std::string missing_kernel() const;
};

// Writes the initramfs (the guest as /init, and the modules) and a sparse
// scratch disk of `disk_bytes` under the work directory, and names them
// with the kernel for qemu_command.
BootFiles write_boot_files(const BootOptions& options, std::uintmax_t disk_bytes);

// `command`, a qemu_command, with `kernel_args` added to the kernel's
// command line.
std::vector<std::string> with_kernel_args(std::vector<std::string> command,
                                          std::string_view kernel_args);

// What went wrong with QEMU itself: a timeout, or an exit other than 0.
std::vector<std::string> qemu_problems(const QemuRun& run, std::chrono::seconds limit);

}  // namespace vm
