// The file handling the reader, meminfo and the pressure watch share.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ramglance/ramglance.hpp"

namespace ramglance::detail {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&&) = delete;
  ~ScopedFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// DIR/NAME, with one slash between them.
std::string join(std::string_view dir, std::string_view name);

// Errc::unreadable: "PATH: FAILED: <strerror of ERROR>".
Error system_error(std::string path, std::string_view failed, int error);

// ERROR of the text of PATH, its message prefixed with PATH.
Error with_path(std::string path, Error error);

// Opens a report file without blocking: a FIFO or a device in its place is refused, not waited on.
Result<ScopedFd> open_regular(int dir_fd, const char* name, const std::string& path);

// Opens, reads whole (however long), closes and parses the regular file at PATH.
template <class T>
Result<T> read_parsed(const std::string& path, Result<T> (*parse)(std::string_view));

}  // namespace ramglance::detail
