/*
 * Makes a memory cgroup as a directory under cgroup_root and works it through the files the kernel
 * puts there. Construction mounts the hierarchy if needed, creates the directory and sets the
 * limit; enter() then moves processes in by pid.
 */
#include "workload/cgroup.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

// The guest's /init mounts no cgroup file system; the first cgroup does,
// once for the boot.
void mount_cgroup2_once() {
  const std::string controllers = cat(cgroup_root, "/cgroup.controllers");
  // The file exists only where cgroup2 is mounted, so its presence stands for the mount.
  if (!stat_if_exists(controllers)) {
    const std::string root(cgroup_root);
    if (mount("cgroup2", root.c_str(), "cgroup2", 0, nullptr) != 0)
      fail_errno(cat("mount cgroup2 on ", root));
  }
  if (read_file(controllers).find("memory") == std::string::npos)
    fail(cat(controllers, " lacks the memory controller: ", read_file(controllers)));
  write_file(cat(cgroup_root, "/cgroup.subtree_control"), "+memory");
}

}  // namespace

MemoryCgroup::MemoryCgroup(std::string_view name, std::uint64_t max_bytes)
    : path_(cat(cgroup_root, '/', name)) {
  mount_cgroup2_once();
  // A name already in use fails here with EEXIST. The new directory has a memory.max only because
  // the root enabled the controller first.
  if (mkdir(path_.c_str(), 0755) != 0) fail_errno(cat("mkdir ", path_));
  write("memory.max", std::to_string(max_bytes));
}

MemoryCgroup::~MemoryCgroup() { rmdir(path_.c_str()); }

void MemoryCgroup::enter(pid_t pid) const { write("cgroup.procs", std::to_string(pid)); }

std::string MemoryCgroup::read(std::string_view file) const {
  return read_file(cat(path_, '/', file));
}

void MemoryCgroup::write(std::string_view file, std::string_view text) const {
  write_file(cat(path_, '/', file), text);
}

}  // namespace guest
