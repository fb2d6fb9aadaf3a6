// Memory cgroups of the unified hierarchy, for checks that run a process
// under a memory limit of its own.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace guest {

inline constexpr std::string_view cgroup_root = "/sys/fs/cgroup";

// A child of the root cgroup with the memory controller on, removed when it
// goes (if no process is left in it by then). Making the first one mounts
// cgroup2 at cgroup_root and enables memory for the root's children.
class MemoryCgroup {
 public:
  // `max_bytes` becomes its memory.max.
  MemoryCgroup(std::string_view name, std::uint64_t max_bytes);
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  ~MemoryCgroup();

  const std::string& path() const { return path_; }
  // Moves a process, the calling one unless told, into the cgroup.
  void enter(pid_t pid = getpid()) const;
  // The text of one of its files, such as "memory.current".
  std::string read(std::string_view file) const;
  void write(std::string_view file, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace guest
