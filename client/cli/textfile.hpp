// The textfile writer of --output: each exposition replaces the file whole, in one step.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ramglance::cli {

// Replaces PATH with TEXT in one step, as a textfile collector needs: written to a hidden
// temporary file beside it, which no collector reads, synced, then renamed over it. A rename
// replaces whatever is there, a device node too when run as root: anything at PATH but a
// regular file or a symbolic link is refused, before anything is written and again just before
// the rename. Says on ERR why it failed.
bool replace_file(const std::string& path, std::string_view text, std::ostream& err);

}  // namespace ramglance::cli
