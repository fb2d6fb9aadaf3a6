#include "workload/memory_hog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {

MemoryHog::MemoryHog(const MemoryCgroup& cgroup) {
  int requests[2], replies[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) fail_errno("pipe2");
  child_ = fork();
  if (child_ < 0) fail_errno("fork");
  if (child_ == 0) {
    close(requests[1]);
    close(replies[0]);
    serve(requests[0], replies[1]);
  }
  close(requests[0]);
  close(replies[1]);
  requests_.reset(requests[1]);
  replies_.reset(replies[0]);
  // Before its first request: it has nothing charged anywhere yet.
  cgroup.enter(child_);
}

MemoryHog::~MemoryHog() {
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
}

void MemoryHog::grow(std::size_t bytes) {
  if (write(requests_.get(), &bytes, sizeof bytes) != sizeof bytes)
    fail_errno("ask the memory hog for more");
  char done;
  if (read(replies_.get(), &done, 1) != 1)
    fail("the memory hog died: memory ran out before the pressure was reached");
  held_ += bytes;
}

// In the child: no allocation but the mappings it is asked for. Each page
// gets a byte of its own, so that zram has to store it.
void MemoryHog::serve(int requests, int replies) {
  const int adjust = open("/proc/self/oom_score_adj", O_WRONLY);
  if (adjust < 0 || write(adjust, "1000", 4) != 4) _exit(1);
  close(adjust);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size;
  for (unsigned char seed = 1; read(requests, &size, sizeof size) == sizeof size; ++seed) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) _exit(1);
    auto* bytes = static_cast<volatile unsigned char*>(map);
    for (std::size_t at = 0; at < size; at += page)
      bytes[at] = static_cast<unsigned char>(seed + at / page);
    if (write(replies, "", 1) != 1) _exit(1);
  }
  _exit(0);
}

}  // namespace guest
