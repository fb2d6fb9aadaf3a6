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

// Causes that a full disk, a file system remounted read-only or failing, a quota, or a folder
// not mounted yet, removed or not yet writable give, which may go away without the writer.
bool heals(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case ENOENT:
    case EACCES:
      return true;
  }
  return false;
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view text) {
  const auto report = [&](std::string_view failed, int error) {
    return std::unexpected(ReplaceError{
        path + ": " + std::string(failed) + ": " + std::system_category().message(error),
        heals(error)});
  };
  const auto allowed = [&]() -> std::expected<void, ReplaceError> {
    const auto found = irreplaceable(path);
    if (!found) return report("cannot stat", found.error());
    if (found->empty()) return {};
    return std::unexpected(ReplaceError{
        path + ": is " + std::string(*found) + ", not a regular file: not replaced", false});
  };
  if (auto checked = allowed(); !checked) return checked;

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
  // Closes and removes the temporary file, saying in ERROR if it could not be removed.
  const auto discard = [&](ReplaceError error) {
    ::close(fd);
    if (::unlink(temporary.c_str()) != 0) error.left_behind = temporary;
    return std::unexpected(std::move(error));
  };
  // The same, and why: the failed call's errno.
  const auto failed = [&](std::string_view call) {
    const int error = errno;
    return discard(report(call, error).error());
  };
  for (std::string_view left = text; !left.empty();) {
    const ssize_t written =
        detail::retry_interrupted([&] { return ::write(fd, left.data(), left.size()); });
    if (written < 0) return failed("cannot write");
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkostemp makes it 0600; a scraper may run as another user.
  if (::fchmod(fd, 0644) != 0) return failed("cannot chmod");
  if (::fsync(fd) != 0) return failed("cannot sync");
  // Onto a free PATH the rename is atomic with the check; over a file, or on a file system
  // without RENAME_NOREPLACE (EINVAL), the check is made again first.
  int renamed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EEXIST || errno == EINVAL)) {
    if (auto checked = allowed(); !checked) return discard(std::move(checked.error()));
    renamed = ::rename(temporary.c_str(), path.c_str());
  }
  if (renamed != 0) return failed("cannot rename");
  ::close(fd);
  return {};
}

Written TextFileWriter::write(std::string_view text, std::ostream& err) {
  std::erase_if(left_behind_, [](const std::string& file) {
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
  });
  const auto replaced = replace_file(path_, text);
  if (!replaced && !replaced.error().left_behind.empty()) {
    left_behind_.push_back(replaced.error().left_behind);
  }
  if (replaced) {
    if (!failing_.empty()) {
      err << "ramglance: " << path_ << ": written again, after " << missed_ << " snapshot"
          << (missed_ == 1 ? "" : "s") << " not written\n";
    }
    failing_.clear();
    missed_ = 0;
    return Written::yes;
  }
  if (!replaced.error().heals) {
    err << "ramglance: " << replaced.error().message << '\n';
    return Written::never;
  }
  ++missed_;
  if (replaced.error().message != failing_) {
    failing_ = replaced.error().message;
    err << "ramglance: " << failing_ << "; left as it was, tried again at each snapshot\n";
  }
  return Written::not_now;
}

}  // namespace ramglance::cli
