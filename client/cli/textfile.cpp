#include "textfile.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <system_error>

#include "io.hpp"

namespace ramglance::cli {

namespace {

// What is at PATH if a rename must not replace it, "a directory", or empty where it may: nothing,
// a regular file, or a symbolic link (which is replaced itself, never written through).
std::expected<std::string_view, int> irreplaceable(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return "";
    return std::unexpected(errno);
  }
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
    case S_IFLNK:
      return "";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
  }
  return "of an unknown type";
}

}  // namespace

bool replace_file(const std::string& path, std::string_view text, std::ostream& err) {
  const auto report = [&](std::string_view failed, int error) {
    err << "ramglance: " << path << ": " << failed << ": " << std::system_category().message(error)
        << '\n';
    return false;
  };
  const auto allowed = [&] {
    const auto found = irreplaceable(path);
    if (!found) return report("cannot stat", found.error());
    if (found->empty()) return true;
    err << "ramglance: " << path << ": is " << *found << ", not a regular file: not replaced\n";
    return false;
  };
  if (!allowed()) return false;

  const std::filesystem::path target(path);
  // Not "." + name: GCC 12 warns wrongly of overlapping copies (-Wrestrict) there.
  std::string name = target.filename().string();
  name.insert(name.begin(), '.');
  std::string temporary = (target.parent_path() / (name += ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
    return report("cannot create a temporary file in " + directory, error);
  }
  // Closes and removes the temporary file; says why with a FAILED call's errno, if any.
  const auto discard = [&](std::string_view failed) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return failed.empty() ? false : report(failed, error);
  };
  for (std::string_view left = text; !left.empty();) {
    const ssize_t written =
        detail::retry_interrupted([&] { return ::write(fd, left.data(), left.size()); });
    if (written < 0) return discard("cannot write");
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkostemp makes it 0600; a scraper may run as another user.
  if (::fchmod(fd, 0644) != 0) return discard("cannot chmod");
  if (::fsync(fd) != 0) return discard("cannot sync");
  // Onto a free PATH the rename is atomic with the check; over a file, or on a file system
  // without RENAME_NOREPLACE (EINVAL), the check is made again first.
  int renamed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EEXIST || errno == EINVAL)) {
    if (!allowed()) return discard("");
    renamed = ::rename(temporary.c_str(), path.c_str());
  }
  if (renamed != 0) return discard("cannot rename");
  ::close(fd);
  return true;
}

}  // namespace ramglance::cli
