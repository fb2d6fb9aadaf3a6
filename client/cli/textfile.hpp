// The textfile writer of --output: each exposition replaces the file whole, in one step.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ramglance::cli {

// Why a file was not replaced: "PATH: what failed: why", and whether the cause may go away on
// its own, as a disk that fills and empties again or a folder not mounted yet.
struct ReplaceError {
  std::string message;
  bool heals;
};

// Replaces PATH with TEXT in one step, as a textfile collector needs: written to a hidden
// temporary file beside it, which no collector reads, synced, then renamed over it. A rename
// replaces whatever is there, a device node too when run as root: anything at PATH but a
// regular file or a symbolic link is refused, before anything is written and again just before
// the rename. On failure PATH is as it was and the temporary file is gone.
std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view text);

enum class Written : std::uint8_t { yes, not_now, never };

// Keeps a file up to date through a watch. A failure that may heal leaves the file as it last
// was, and is told once, not at every snapshot, until its cause changes or the file is written
// again, which is told too; any other failure ends the watch.
class TextFileWriter {
 public:
  explicit TextFileWriter(std::string path) : path_(std::move(path)) {}

  // Replaces the file with TEXT, saying on ERR what is new of its failures.
  Written write(std::string_view text, std::ostream& err);

 private:
  std::string path_;
  std::string failing_;  // the message of the failure since the last write, if any
  std::uint64_t missed_ = 0;
};

}  // namespace ramglance::cli
