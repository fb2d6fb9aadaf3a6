// Opening, reading and naming files, for the reader, meminfo and the pressure watch.
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace ramglance {

void ScopedFd::reset(int fd) noexcept {
  // The old descriptor is closed before the new one is stored, so FD must not be the one already
  // held. Self-move is unharmed: release() has set fd_ to -1 by then, and nothing is closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ramglance

namespace ramglance::detail {

// Trailing slashes go first, so "/proc//" and "meminfo" give "/proc/meminfo"; a lone "/" stays,
// and an empty DIR gives "/meminfo".
std::string join(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  return path += name;
}

Error system_error(std::string path, std::string_view failed, int error) {
  // Built before the return, which moves PATH away.
  std::string message =
      path + ": " + std::string(failed) + ": " + std::system_category().message(error);
  return {Errc::unreadable, 0, std::move(message), error, std::move(path)};
}

Error with_path(std::string path, Error error) {
  error.message = path + ": " + error.message;
  error.path = std::move(path);
  return error;
}

// SPILL must come in empty, and the view returned points into BUFFER or SPILL, so both must
// outlive it.
std::expected<std::string_view, int> read_whole(int fd, std::span<char> buffer, std::string& spill,
                                                ShortRead short_read) {
  std::span<char> text = buffer;
  for (std::size_t size = 0;;) {
    if (size == text.size()) {
      // Only the first overflow copies BUFFER; later ones find the text in SPILL already. A full
      // 8192-byte buffer moves to a SPILL of 16384, then 32768.
      if (spill.empty()) spill.assign(buffer.data(), buffer.size());
      spill.resize(2 * size);
      // Resizing may move the storage, so the span is taken anew.
      text = spill;
    }
    const std::size_t wanted = text.size() - size;
    const ssize_t got = retry_interrupted(
        [&] { return ::pread(fd, text.data() + size, wanted, static_cast<off_t>(size)); });
    if (got < 0) return std::unexpected(errno);
    size += static_cast<std::size_t>(got);
    // A read that fills the space exactly is not short: the loop grows the space and reads again.
    if (got == 0 || (short_read == ShortRead::ends_the_file && size < text.size())) {
      return std::string_view(text.data(), size);
    }
  }
}

Result<ScopedFd> open_regular(int dir_fd, const char* name, const std::string& path) {
  ScopedFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(system_error(path, "cannot open", errno));
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(system_error(path, "stat", errno));
  // Checked on the open descriptor, not the path, so the file tested is the one read.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(Error{Errc::unreadable, 0, path + ": not a regular file", 0, path});
  }
  return fd;
}

template <class T>
Result<T> read_parsed(const std::string& path, Result<T> (*parse)(std::string_view)) {
  auto fd = open_regular(AT_FDCWD, path.c_str(), path);
  if (!fd) return std::unexpected(std::move(fd).error());

  // /proc/meminfo is about 1.5 KiB: the stack holds it, and only a much longer one costs an
  // allocation.
  std::array<char, 16384> buffer;
  std::string spill;
  // Beside an open and a close, the pread that finds the end costs little.
  const auto text = read_whole(fd->get(), buffer, spill, ShortRead::reads_on);
  if (!text) return std::unexpected(system_error(path, "cannot read", text.error()));
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(with_path(path, std::move(parsed).error()));
  return parsed;
}

// The template's body is visible only here, so each type read elsewhere needs its instantiation,
// or linking fails.
template Result<Meminfo> read_parsed(const std::string&, Result<Meminfo> (*)(std::string_view));
template Result<Pressure> read_parsed(const std::string&, Result<Pressure> (*)(std::string_view));

}  // namespace ramglance::detail
