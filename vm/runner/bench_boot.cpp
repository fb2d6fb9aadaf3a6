/*
 * Collects a boot's options from flag and value pairs, writes the files QEMU boots from, and
 * judges how QEMU ended. A caller gives each pair to take, asks missing once all are in, and only
 * then calls write_boot_files, whose result goes into the QEMU command that with_kernel_args may
 * extend. Problems with the options or with QEMU's exit come back as text, empty for none.
 */
#include "bench_boot.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "initramfs.hpp"

namespace vm {

// Values of --module, --file and --kernel-module add up in the order given; for the other flags
// the last value wins.
bool BootOptions::take(std::string_view flag, const std::string& value) {
  if (flag == "--variant")
    variant = value;
  else if (flag == "--kernel")
    kernel = value;
  else if (flag == "--guest")
    guest = value;
  else if (flag == "--module")
    modules.emplace_back(value);
  else if (flag == "--file")
    files.emplace_back(value);
  else if (flag == "--kernel-module")
    kernel_modules.emplace_back(value);
  else if (flag == "--kconfig")
    kconfig = value;
  else if (flag == "--column")
    column = value;
  else if (flag == "--work")
    work = value;
  else if (flag == "--timeout")
    timeout = std::chrono::seconds(std::stoi(value));
  else
    return false;
  return true;
}

std::string BootOptions::missing_kernel() const {
  // The two empty() results are equal when both names are set or neither is, so exactly one must
  // be given. A kconfig is required only beside column.
  if (variant.empty() == column.empty() || (variant.empty() && kconfig.empty()))
    return "--variant, or --kconfig with --column, is needed";
  return "";
}

std::string BootOptions::missing() const {
  if (std::string kernel_missing = missing_kernel(); !kernel_missing.empty()) return kernel_missing;
  if (kernel.empty() || guest.empty() || work.empty() || modules.empty())
    return "--kernel, --guest, --module and --work are needed";
  return "";
}

BootFiles write_boot_files(const BootOptions& options, std::uintmax_t disk_bytes) {
  std::filesystem::create_directories(options.work);
  BootFiles files{std::filesystem::absolute(options.kernel).string(),
                  (options.work / "initramfs.cpio").string(),
                  (options.work / "scratch.img").string()};
  std::vector<std::filesystem::path> at_root = options.modules;
  at_root.insert(at_root.end(), options.files.begin(), options.files.end());
  write_initramfs(files.initramfs, options.guest, at_root, options.kernel_modules);
  { std::ofstream create(files.disk, std::ios::binary | std::ios::trunc); }
  // The block above truncated the file and closed it, so nothing of an earlier run's disk survives
  // and the whole length reads as zeros.
  std::filesystem::resize_file(files.disk, disk_bytes);
  return files;
}

std::vector<std::string> with_kernel_args(std::vector<std::string> command,
                                          std::string_view kernel_args) {
  const auto append = std::find(command.begin(), command.end(), "-append");
  // A command that ends in -append is refused too, as append[1] below would lie past its end.
  if (append == command.end() || append + 1 == command.end())
    throw std::invalid_argument("the QEMU command has no kernel command line");
  if (!kernel_args.empty()) append[1].append(" ").append(kernel_args);
  return command;
}

std::vector<std::string> qemu_problems(const QemuRun& run, std::chrono::seconds limit) {
  if (run.timed_out) return {"timed out after " + std::to_string(limit.count()) + " s"};
  // The message shows the raw wait status: an exit code of 1 reads as 256, an end by SIGKILL as 9.
  if (!WIFEXITED(run.exit_status) || WEXITSTATUS(run.exit_status) != 0)
    return {"QEMU exited with status " + std::to_string(run.exit_status)};
  return {};
}

}  // namespace vm
