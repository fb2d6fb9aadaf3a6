// The textfile writer of --output: each exposition replaces the file whole, in one step.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ramglance::cli {

// Why a file was not replaced: "PATH: what failed: why", and whether the cause may go away on
// its own, as a disk that fills and empties again or a folder not mounted yet.
struct ReplaceError {
  std::string message;
  bool heals;
  // The temporary file, where it could not be removed either: a file system that turned
  // read-only while it was written keeps it.
  std::string left_behind{};
};

// Replaces PATH with TEXT in one step, as a textfile collector needs: written to a hidden
// temporary file beside it, which no collector reads, synced, then renamed over it. A rename
// replaces whatever is there, a device node too when run as root: anything at PATH but a
// regular file or a symbolic link is refused, before anything is written and again just before
// the rename. On failure PATH is as it was, and so is its folder, unless the folder will not
// let the temporary file go.
std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view text);

enum class Written : std::uint8_t { yes, not_now, never };

// Keeps a file up to date through a watch. A failure that may heal leaves the file as it last
// was, and is told once, not at every snapshot, until its cause changes or the file is written
// again, which is told too; any other failure ends the watch. A temporary file that could not be
// removed is removed at a later write.
class TextFileWriter {
 public:
  explicit TextFileWriter(std::string path) : path_(std::move(path)) {}

  // Replaces the file with TEXT, saying on ERR what is new of its failures.
  Written write(std::string_view text, std::ostream& err);

 private:
  std::string path_;
  std::string failing_;  // the message of the failure since the last write, if any
  std::uint64_t missed_ = 0;
  std::vector<std::string> left_behind_;
};

}  // namespace ramglance::cli
