/*
 * Prepares /dev, the output and the kernel's modules from what sysfs, /proc/cmdline and the module
 * list say. Where devtmpfs is missing, device nodes are built by walking sysfs, so /sys must be
 * mounted before that. The walk can be repeated after a module adds devices, since nodes already
 * there are accepted. Module loading turns each listed path into a name first, and uses that name
 * to pick the module's parameters from the command line.
 */
#include "boot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "protocol.hpp"
#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

// The "KEY=value" of a uevent file's lines, or "" if it has none.
std::string uevent_value(const std::string& uevent, std::string_view key) {
  std::istringstream lines(uevent);
  // The size check keeps line[key.size()] on a real character, and the '=' keeps a longer key with
  // the same beginning from matching.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  return "";
}

// A node for each device of /sys/dev/`kind`, named and moded as devtmpfs
// would: by the DEVNAME and DEVMODE of its uevent.
void make_nodes_of(std::string_view kind, mode_t type) {
  const std::string dir = cat("/sys/dev/", kind);
  DIR* devices = opendir(dir.c_str());
  if (!devices) fail_errno(cat("opendir ", dir));
  while (const dirent* entry = readdir(devices)) {
    unsigned major_number = 0, minor_number = 0;
    // Entries are named MAJOR:MINOR, as "254:0"; this passes over "." and "..".
    if (std::sscanf(entry->d_name, "%u:%u", &major_number, &minor_number) != 2) continue;
    const std::string uevent = read_file(cat(dir, '/', entry->d_name, "/uevent"));
    const std::string name = uevent_value(uevent, "DEVNAME");
    if (name.empty()) continue;
    const std::string mode_text = uevent_value(uevent, "DEVMODE");
    // DEVMODE is octal text: "0666" must be read in base 8. Without one the node is for its owner
    // alone.
    const mode_t mode = mode_text.empty() ? 0600 : std::stoul(mode_text, nullptr, 8);
    const std::string node = cat("/dev/", name);
    // The slash of "/dev/" itself is at 4, so "/dev/vda" needs no directory, while "/dev/net/tun",
    // with its last slash at 8, gets /dev/net first.
    if (const std::size_t slash = node.rfind('/'); slash > 4)
      mkdir(node.substr(0, slash).c_str(), 0755);
    if (mknod(node.c_str(), type | mode, makedev(major_number, minor_number)) != 0 &&
        errno != EEXIST) {
      closedir(devices);
      fail_errno(cat("mknod ", node));
    }
  }
  closedir(devices);
}

}  // namespace

bool mount_dev() {
  mkdir("/dev", 0755);
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) == 0) return false;
  // ENODEV means the kernel has no devtmpfs; only then is the tmpfs tried.
  if (errno != ENODEV) fail_errno("mount devtmpfs on /dev");
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) fail_errno("mount tmpfs on /dev");
  make_device_nodes();
  return true;
}

void make_device_nodes() {
  make_nodes_of("char", S_IFCHR);
  make_nodes_of("block", S_IFBLK);
}

void write_to_console(std::string_view tty) {
  const Fd console = open_or_fail(cat("/dev/", tty), O_WRONLY | O_NOCTTY);
  for (const int output : {STDOUT_FILENO, STDERR_FILENO})
    if (dup2(console.get(), output) < 0) fail_errno(cat("dup2 /dev/", tty));
}

std::string module_name(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  std::string name(path.substr(path.rfind('/') + 1));
  if (name.ends_with(".ko")) name.resize(name.size() - 3);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::string module_parameters(std::string_view cmdline, std::string_view module) {
  const std::string prefix = cat(module, '.');
  std::string parameters;
  for (std::string_view word : command_line_words(cmdline)) {
    // The dot in the prefix keeps "brdx.y=1" from matching "brd"; a word without a value, as
    // "brd.bare", is left out.
    if (!word.starts_with(prefix) || word.find('=') == std::string_view::npos) continue;
    if (!parameters.empty()) parameters += ' ';
    parameters += word.substr(prefix.size());
  }
  return parameters;
}

void load_kernel_modules() {
  const std::string list(protocol::kernel_modules_list);
  if (!stat_if_exists(list)) return;
  const std::string cmdline = read_file("/proc/cmdline");
  std::istringstream lines(read_file(list));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The name has underscores where the file may have dashes, so virtio-blk.ko gets the
    // parameters written as "virtio_blk.".
    const std::string name = module_name(line);
    try {
      load_module(cat(protocol::kernel_modules_dir, '/', line), module_parameters(cmdline, name));
    } catch (const std::exception& error) {
      fail(cat("the kernel's module ", name, ": ", error.what()));
    }
  }
}

}  // namespace guest
