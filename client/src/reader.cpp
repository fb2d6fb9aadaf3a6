// The reader of the module's entries, and the open-read-close read of /proc/meminfo.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "line_format.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance {

namespace {

// In the order of Reader::fds_.
enum : std::size_t { ramglance_entry, meminfo_sw_entry, meminfo_size_entry, meminfo_spec_entry };
constexpr std::array<const char*, 4> entry_names{"ramglance", "meminfo_sw", "meminfo_size",
                                                 "meminfo_spec"};

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string join(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  return path += name;
}

Error system_error(std::string_view path, std::string_view failed, int error) {
  return {Errc::unreadable, 0,
          std::string(path) + ": " + std::string(failed) + ": " +
              std::system_category().message(error)};
}

Error with_path(std::string_view path, Error error) {
  error.message = std::string(path) + ": " + error.message;
  return error;
}

}  // namespace

Result<Reader> Reader::open(std::string_view proc_dir) {
  std::string dir(proc_dir);
  const ScopedFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(system_error(dir, "cannot open directory", errno));

  Reader reader(std::move(dir), {-1, -1, -1, -1});
  for (std::size_t entry = 0; entry < entry_names.size(); ++entry) {
    reader.fds_[entry] = ::openat(dir_fd.get(), entry_names[entry], O_RDONLY | O_CLOEXEC);
    if (reader.fds_[entry] >= 0) continue;
    const int error = errno;
    const std::string path = join(reader.proc_dir_, entry_names[entry]);
    if (error == ENOENT) {
      return std::unexpected(
          Error{Errc::not_loaded, 0, path + ": not found: is the ramglance module loaded?"});
    }
    return std::unexpected(system_error(path, "cannot open", error));
  }
  return reader;
}

Reader::Reader(Reader&& other) noexcept
    : proc_dir_(std::move(other.proc_dir_)), fds_(std::exchange(other.fds_, {-1, -1, -1, -1})) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    close_all();
    proc_dir_ = std::move(other.proc_dir_);
    fds_ = std::exchange(other.fds_, {-1, -1, -1, -1});
  }
  return *this;
}

Reader::~Reader() { close_all(); }

void Reader::close_all() noexcept {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

template <class T>
Result<T> Reader::read(std::size_t entry, Result<T> (*parse)(std::string_view)) const {
  // One byte more than the longest valid line: whatever a longer file holds past that byte
  // cannot change the parser's verdict, which comes at or before it.
  std::array<char, detail::longest_report + 1> buffer;
  ssize_t size;
  do {
    size = ::pread(fds_[entry], buffer.data(), buffer.size(), 0);
  } while (size < 0 && errno == EINTR);
  if (size < 0) {
    const int error = errno;
    return std::unexpected(system_error(join(proc_dir_, entry_names[entry]), "cannot read", error));
  }
  auto parsed = parse({buffer.data(), static_cast<std::size_t>(size)});
  if (!parsed) {
    return std::unexpected(
        with_path(join(proc_dir_, entry_names[entry]), std::move(parsed).error()));
  }
  return parsed;
}

Result<MemoryReport> Reader::read_ramglance() const {
  return read(ramglance_entry, parse_ramglance);
}

Result<SwapReport> Reader::read_meminfo_sw() const {
  return read(meminfo_sw_entry, parse_meminfo_sw);
}

Result<Kib> Reader::read_meminfo_size() const {
  return read(meminfo_size_entry, parse_meminfo_size);
}

Result<Kib> Reader::read_meminfo_spec() const {
  return read(meminfo_spec_entry, parse_meminfo_spec);
}

Result<Snapshot> Reader::snapshot() const {
  const auto memory = read_ramglance();
  if (!memory) return std::unexpected(memory.error());
  const auto swap = read_meminfo_sw();
  if (!swap) return std::unexpected(swap.error());
  const auto usable_total = read_meminfo_size();
  if (!usable_total) return std::unexpected(usable_total.error());
  const auto marketed_total = read_meminfo_spec();
  if (!marketed_total) return std::unexpected(marketed_total.error());
  return Snapshot{.free = memory->free,
                  .available = memory->available,
                  .file_lru = memory->file_lru,
                  .swap_free = swap->swap_free,
                  .anon_lru = swap->anon_lru,
                  .usable_total = *usable_total,
                  .marketed_total = *marketed_total};
}

Result<Meminfo> read_meminfo(std::string_view proc_dir) {
  const std::string path = join(proc_dir, "meminfo");
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error(path, "cannot open", errno));

  // /proc/meminfo is about 1.5 KiB, and the lines needed are near its start.
  std::array<char, 16384> buffer;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (got == 0) break;
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      return std::unexpected(system_error(path, "cannot read", errno));
    }
  }
  auto parsed = parse_meminfo({buffer.data(), size});
  if (!parsed) return std::unexpected(with_path(path, std::move(parsed).error()));
  return parsed;
}

}  // namespace ramglance
