// The reader of the module's entries, and the open-read-close read of /proc/meminfo. The
// reader's other source, /proc/meminfo kept open, is in meminfo_source.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include "io.hpp"
#include "line_format.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance {

using detail::join;
using detail::system_error;
using detail::with_path;

namespace {

// In the order of Reader::fds_, bit N of Entries standing for entry N.
enum : std::size_t { ramglance_index, meminfo_sw_index, meminfo_size_index, meminfo_spec_index };
constexpr std::array<const char*, 4> entry_names{"ramglance", "meminfo_sw", "meminfo_size",
                                                 "meminfo_spec"};

// Reads from offset 0 into BUFFER, retrying EINTR and going on after a short read, until end of
// file, a full buffer, or data that ends with a newline. The module writes its line in one read;
// stopping there spares the second pread, which would run the report once more just to find the
// end. Returns the size read, or the errno.
std::expected<std::size_t, int> pread_line(int fd, std::span<char> buffer) {
  std::size_t size = 0;
  while (size < buffer.size() && (size == 0 || buffer[size - 1] != '\n')) {
    const ssize_t got = detail::retry_interrupted([&] {
      return ::pread(fd, buffer.data() + size, buffer.size() - size, static_cast<off_t>(size));
    });
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return size;
}

// PICK's part of SNAPSHOT, or its error.
template <class Pick>
auto part_of(const Result<Snapshot>& snapshot, Pick pick) -> Result<decltype(pick(*snapshot))> {
  if (!snapshot) return std::unexpected(snapshot.error());
  return pick(*snapshot);
}

}  // namespace

Result<Reader> Reader::open(std::string_view proc_dir, Entries entries) {
  std::string dir(proc_dir);
  const ScopedFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(system_error(dir, "cannot open directory", errno));

  const auto any_entry_exists = [&] {
    struct stat status;
    for (const char* name : entry_names) {
      if (::fstatat(dir_fd.get(), name, &status, 0) == 0 || errno != ENOENT) return true;
    }
    return false;
  };
  Reader reader(std::move(dir));
  for (std::size_t entry = 0; entry < entry_names.size(); ++entry) {
    if (!(entries & (1u << entry))) continue;
    auto fd =
        detail::open_regular(dir_fd.get(), entry_names[entry], join(reader.proc_dir_, entry_names[entry]));
    if (!fd) {
      if (fd.error().os_error == ENOENT && !any_entry_exists()) {
        return std::unexpected(Error{Errc::not_loaded, 0,
                                     reader.proc_dir_ +
                                         ": none of ramglance, meminfo_sw, meminfo_size and "
                                         "meminfo_spec exists: is the ramglance module loaded?",
                                     ENOENT, reader.proc_dir_});
      }
      return std::unexpected(std::move(fd).error());
    }
    reader.fds_[entry] = std::move(*fd);
  }
  return reader;
}

Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

template <class T>
Result<T> Reader::read(std::size_t entry, Result<T> (*parse)(std::string_view)) const {
  if (fds_[entry].get() < 0) {
    return std::unexpected(system_error(join(proc_dir_, entry_names[entry]), "not opened", EBADF));
  }
  // One byte more than the longest valid line: whatever a longer file holds past that byte
  // cannot change the parser's verdict, which comes at or before it.
  std::array<char, detail::longest_report + 1> buffer;
  const auto size = pread_line(fds_[entry].get(), buffer);
  if (!size) {
    return std::unexpected(
        system_error(join(proc_dir_, entry_names[entry]), "cannot read", size.error()));
  }
  auto parsed = parse({buffer.data(), *size});
  if (!parsed) {
    return std::unexpected(
        with_path(join(proc_dir_, entry_names[entry]), std::move(parsed).error()));
  }
  return parsed;
}

Result<MemoryReport> Reader::read_ramglance() const {
  if (source_ == DataSource::meminfo) {
    return part_of(meminfo_snapshot(), [](const Snapshot& s) {
      return MemoryReport{s.free, s.available, s.file_lru};
    });
  }
  return read(ramglance_index, parse_ramglance);
}

Result<SwapReport> Reader::read_meminfo_sw() const {
  if (source_ == DataSource::meminfo) {
    return part_of(meminfo_snapshot(), [](const Snapshot& s) {
      return SwapReport{s.swap_free, s.anon_lru};
    });
  }
  return read(meminfo_sw_index, parse_meminfo_sw);
}

Result<Kib> Reader::read_meminfo_size() const {
  if (source_ == DataSource::meminfo) {
    return part_of(meminfo_snapshot(), [](const Snapshot& s) { return s.usable_total; });
  }
  return read(meminfo_size_index, parse_meminfo_size);
}

Result<Kib> Reader::read_meminfo_spec() const {
  if (source_ == DataSource::meminfo) {
    return part_of(meminfo_snapshot(), [](const Snapshot& s) { return s.marketed_total; });
  }
  auto marketed_total = read(meminfo_spec_index, parse_meminfo_spec);
  if (marketed_total) marketed_total_.store(*marketed_total, std::memory_order_relaxed);
  return marketed_total;
}

Result<Snapshot> Reader::snapshot() const {
  if (source_ == DataSource::meminfo) return meminfo_snapshot();
  const auto memory = read_ramglance();
  if (!memory) return std::unexpected(memory.error());
  const auto swap = read_meminfo_sw();
  if (!swap) return std::unexpected(swap.error());
  const auto usable_total = read_meminfo_size();
  if (!usable_total) return std::unexpected(usable_total.error());
  Kib marketed_total = marketed_total_.load(std::memory_order_relaxed);
  if (marketed_total == 0) {
    const auto spec = read_meminfo_spec();
    if (!spec) return std::unexpected(spec.error());
    marketed_total = *spec;
  }
  return Snapshot{.free = memory->free,
                  .available = memory->available,
                  .file_lru = memory->file_lru,
                  .swap_free = swap->swap_free,
                  .anon_lru = swap->anon_lru,
                  .usable_total = *usable_total,
                  .marketed_total = marketed_total};
}

Result<Meminfo> read_meminfo(std::string_view proc_dir) {
  return detail::read_parsed(join(proc_dir, "meminfo"), parse_meminfo);
}

}  // namespace ramglance
