// Fixture files for the client's tests: the shipped directories and scratch ones.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ramglance::test {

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

// What CALL returns, run on a thread of its own. Should it still block on the FIFO at FIFO_PATH
// after SECONDS, the test fails, and opening the FIFO for writing lets the call go on.
template <class Call>
auto within_seconds(int seconds, Call call, const std::string& fifo_path) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo_path;
    ::close(::open(fifo_path.c_str(), O_WRONLY));
  }
  return result.get();
}

}  // namespace ramglance::test
