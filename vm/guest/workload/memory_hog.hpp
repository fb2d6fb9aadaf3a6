// A process that holds as much anonymous memory as it is told to.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "workload/cgroup.hpp"
#include "workload/system.hpp"

namespace guest {

// A child process in `cgroup` that maps and touches more anonymous memory
// each time it is asked to, and is killed when this goes. Should memory run
// out, the kernel kills it rather than /init, which it cannot kill.
class MemoryHog {
 public:
  explicit MemoryHog(const MemoryCgroup& cgroup);
  MemoryHog(const MemoryHog&) = delete;
  MemoryHog& operator=(const MemoryHog&) = delete;
  ~MemoryHog();

  // Returns once the child holds `bytes` more, in whole pages.
  void grow(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  [[noreturn]] static void serve(int requests, int replies);

  pid_t child_ = -1;
  Fd requests_;
  Fd replies_;
  std::size_t held_ = 0;
};

}  // namespace guest
