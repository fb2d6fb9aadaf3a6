// An owned file descriptor, for the classes of this library that keep files open.
#pragma once

#include <utility>

namespace ramglance {

// An open file descriptor, closed when it goes or is replaced; -1 holds none. Moving it hands the
// descriptor on and leaves -1 behind.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) noexcept : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~ScopedFd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds FD in its place.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace ramglance
