// The file handling the reader, meminfo, the pressure watch and the command's textfile writer
// share.
#pragma once

#include <cerrno>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ramglance/ramglance.hpp"
#include "ramglance/scoped_fd.hpp"

namespace ramglance::detail {

// CALL's result, CALL made again for as long as it fails with EINTR: a signal handled before the
// call did anything.
template <class Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// DIR/NAME, with one slash between them.
std::string join(std::string_view dir, std::string_view name);

// Errc::unreadable: "PATH: FAILED: <strerror of ERROR>".
Error system_error(std::string path, std::string_view failed, int error);

// ERROR of the text of PATH, its message prefixed with PATH.
Error with_path(std::string path, Error error);

// Opens a report file without blocking: a FIFO or a device in its place is refused, not waited on.
Result<ScopedFd> open_regular(int dir_fd, const char* name, const std::string& path);

// How a read shorter than asked is taken. A report of the kernel's that one seq_file record
// holds, /proc/meminfo among them, is made whole before a read copies any of it out: a shorter
// read means its end. Elsewhere, as on FUSE, a read may stop short of the end.
enum class ShortRead { ends_the_file, reads_on };

// FD's text from its start into BUFFER, or where it is longer into SPILL, which doubles as it
// needs, pread retried on EINTR; read to the end, which SHORT_READ says how to tell. The text, or
// the errno of a failed pread.
std::expected<std::string_view, int> read_whole(int fd, std::span<char> buffer, std::string& spill,
                                                ShortRead short_read);

// Opens, reads whole (however long), closes and parses the regular file at PATH.
template <class T>
Result<T> read_parsed(const std::string& path, Result<T> (*parse)(std::string_view));

}  // namespace ramglance::detail
