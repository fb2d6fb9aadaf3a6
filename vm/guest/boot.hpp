// What /init sets up before a suite runs, for the project's kernels and for
// a device's: /dev with or without devtmpfs, the console the host reads,
// and the kernel's own modules the checks need.
#pragma once

#include <string>
#include <string_view>

namespace guest {

// Mounts devtmpfs on /dev or, on a kernel without it, a tmpfs with a node
// for each device sysfs shows. Returns whether /dev is such a tmpfs.
bool mount_dev();
// Adds the nodes of devices that appeared since, as a module's.
void make_device_nodes();

// Sends this process's output to /dev/`tty`, whatever /dev/console is.
void write_to_console(std::string_view tty);

// Loads each module the list in /kernel-modules names, in its order; a
// module that fails to load is the failure, by name.
void load_kernel_modules();

// A module's name as the kernel knows it, from its file's path:
// "virtio_blk" for "drivers/block/virtio-blk.ko".
std::string module_name(std::string_view path);
// The parameters `cmdline` gives `module` as MODULE.KEY=VALUE, as the
// kernel would give them to a built-in module: "KEY=VALUE ...".
std::string module_parameters(std::string_view cmdline, std::string_view module);

}  // namespace guest
