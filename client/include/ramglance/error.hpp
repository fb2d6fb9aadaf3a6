// The errors of the client library: every fallible call returns a Result, and nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace ramglance {

enum class Errc : std::uint8_t {
  not_loaded,       // none of the four entries exists: the module is not loaded
  unreadable,       // a file or the directory could not be opened or read, or is no regular file
  malformed,        // the text departs from its format at Error::byte
  out_of_range,     // the number that starts at Error::byte exceeds 2^64 - 1, or a sum of two does
  no_psi,           // the kernel keeps no pressure stall information: no CONFIG_PSI, or psi=0
  trigger_refused,  // the kernel did not take a pressure trigger; the message says which rule
};

struct Error {
  Errc code;
  std::size_t byte = 0;  // malformed, out_of_range: offset of the offending byte
  std::string message;   // for a person, e.g. "/proc/meminfo_sw: malformed at byte 2: expected ':',
                         // found ','"
  int os_error = 0;      // the errno of the system call that failed, 0 where none did
  std::string path{};    // the file or directory concerned; empty from the parsers
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ramglance
