// Kernels that make check builds in the background, stopped while a boot
// that must have the cores to itself runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace vm {

// The process holding `status`'s flock (vm/vm.mk's loop holds its status
// file so), or 0.
pid_t flock_holder(const std::filesystem::path& status);

// `root` and every process descended from it, each after its parent.
std::vector<pid_t> process_tree(pid_t root);

// Stops the process holding `status`'s flock and all it started (SIGSTOP)
// for the object's life, and continues them (SIGCONT) at its end, or when
// this process is told to end by SIGINT, SIGTERM or SIGHUP. A boot of four
// guest CPUs on two host cores beside a kernel build spends most of its
// time in CPUs waiting for one that the host has preempted: arm64-6.12's
// robust boot timed out at 600 s so, where it takes 70 to 130 s alone.
class BackgroundBuildsStopped {
 public:
  explicit BackgroundBuildsStopped(const std::filesystem::path& status);
  ~BackgroundBuildsStopped();
  BackgroundBuildsStopped(const BackgroundBuildsStopped&) = delete;
  BackgroundBuildsStopped& operator=(const BackgroundBuildsStopped&) = delete;

  const std::vector<pid_t>& stopped() const { return stopped_; }

 private:
  std::vector<pid_t> stopped_;
};

}  // namespace vm
