// The guest's root file system, written as a cpio archive in the "newc"
// format the kernel unpacks.
#pragma once

#include <filesystem>
#include <vector>

namespace vm {

// /init from `init`, each module at the root under its own file name (a
// program, one its owner may execute, executable by all), and the
// /dev/console the kernel opens for init before anything is mounted. The
// kernel's own modules go under protocol::kernel_modules_dir, with the file
// protocol::kernel_modules_list naming them there in the order given, the
// order the guest loads them in.
void write_initramfs(const std::filesystem::path& archive, const std::filesystem::path& init,
                     const std::vector<std::filesystem::path>& modules,
                     const std::vector<std::filesystem::path>& kernel_modules = {});

}  // namespace vm
