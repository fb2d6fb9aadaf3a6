// Fixture files for the client's tests: the shipped directories and scratch ones.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ramglance/ramglance.hpp"

namespace ramglance::test {

// The values of the shipped fixture directory "typical".
inline constexpr Snapshot typical{.free = 1234567,
                                  .available = 3456789,
                                  .file_lru = 2222222,
                                  .swap_free = 2097152,
                                  .anon_lru = 1987654,
                                  .usable_total = 7864320,
                                  .marketed_total = 8388608};

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(RAMGLANCE_FIXTURES) / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh directory, removed with all it holds when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ramglance-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + pattern);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes CONTENT over the file NAME in place, so that open descriptors see it.
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << content;
  }

  // Holds a copy of the shipped fixture directory NAME.
  void copy_fixture(std::string_view name) const {
    std::filesystem::copy(fixture(name), path_, std::filesystem::copy_options::recursive);
  }

 private:
  std::filesystem::path path_;
};

// The names in DIR, each with its type, to show that nothing there changed.
inline std::vector<std::pair<std::string, std::filesystem::file_type>> listing(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::filesystem::file_type>> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.emplace_back(entry.path().string(), entry.symlink_status().type());
  std::ranges::sort(names);
  return names;
}

// A small tmpfs at PATH, a directory of the test's own, to fill up and remount read-only as a
// device's data partition may be; only root may mount one. Unmounted when the test ends.
class Tmpfs {
 public:
  explicit Tmpfs(std::filesystem::path path) : path_(std::move(path)) {}
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }

  // Why it could not be mounted, or nothing.
  std::string mount() {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return "cannot mount a tmpfs at " + path_.string() + ": " +
             std::system_category().message(errno);
    }
    mounted_ = true;
    return "";
  }
  bool remount(bool read_only) const {
    unsigned long flags = MS_REMOUNT;
    if (read_only) flags |= MS_RDONLY;
    return ::mount(nullptr, path_.c_str(), nullptr, flags, "size=64k,mode=0755") == 0;
  }
  // Takes all its room, with a file of its own, until empty() removes it.
  void fill() const {
    const int fd =
        ::open((path_ / "ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // A page less than full takes a byte at a time.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  void empty() const { std::filesystem::remove(path_ / "ballast"); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// How long a test waits for an event it expects, another process's or thread's: long enough for
// a loaded machine, so that only a test that is failing waits it out.
inline constexpr std::chrono::seconds patience{60};

// What CALL returns, run on a thread of its own. Should it still block on the FIFO at FIFO_PATH
// after the patience, the test fails, and opening the FIFO for writing lets the call go on.
template <class Call>
auto without_blocking(Call call, const std::string& fifo_path) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo_path;
    ::close(::open(fifo_path.c_str(), O_WRONLY));
  }
  return result.get();
}

// Waits until the thread TID of this process is blocked in poll or ppoll, as one is that waits on
// a pressure watch; false if it is not within the patience.
inline bool blocked_in_poll(pid_t tid) {
  const std::string syscall = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (const auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    long number = -1;  // the file says "running" of a thread in no system call
    std::ifstream(syscall) >> number;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    if (number == SYS_ppoll) return true;
  }
  return false;
}

// A socket pair standing in for a pressure file: what the watch writes there arrives at the
// kernel's end, from which a byte of out-of-band data makes the watch's end report POLLPRI, as a
// trigger that fires does. Unlike the kernel's, that POLLPRI lasts until quench() reads the byte.
class FakePressureFile {
 public:
  FakePressureFile() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      throw std::runtime_error("socketpair");
    }
  }
  FakePressureFile(const FakePressureFile&) = delete;
  FakePressureFile& operator=(const FakePressureFile&) = delete;
  ~FakePressureFile() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  int fd() const { return fds_[0]; }  // the watch's end
  // False where the kernel has no out-of-band data on Unix sockets (CONFIG_AF_UNIX_OOB).
  bool fire() const { return ::send(fds_[1], "!", 1, MSG_OOB) == 1; }
  void quench() const {
    char byte;
    ::recv(fds_[0], &byte, 1, MSG_OOB);
  }
  void hang_up() { ::close(std::exchange(fds_[1], -1)); }
  // All that has arrived at the kernel's end.
  std::string received() const {
    char buffer[256];
    const ssize_t got = ::recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  int fds_[2];
};

}  // namespace ramglance::test
