// What --help and --version print.
#pragma once

#include <string_view>

namespace ramglance::cli {

// The manual page --help prints: NAME, SYNOPSIS, DESCRIPTION, OPTIONS and so on, each heading a
// line of its own that is not indented.
extern const std::string_view help_text;
extern const std::string_view version_text;

}  // namespace ramglance::cli
