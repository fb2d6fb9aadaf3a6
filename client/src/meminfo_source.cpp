// The reader's other source, /proc/meminfo kept open, for where the module's entries are not
// there or may not be read, and the marketed-size rule it needs in their place.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>

#include "io.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance {

using detail::join;

Kib marketed_size(Kib usable_total) {
  constexpr Kib kib_per_gib = Kib{1} << 20;
  static constexpr std::array<Kib, 7> steps{4, 6, 8, 12, 16, 24, 32};  // GiB
  const Kib gib = usable_total / kib_per_gib + (usable_total % kib_per_gib != 0 ? 1 : 0);
  const auto step = std::ranges::lower_bound(steps, gib);
  return (step != steps.end() ? *step : gib) * kib_per_gib;
}

std::string_view source_name(DataSource source) {
  return source == DataSource::module ? "module" : "meminfo";
}

Result<Reader> Reader::open(std::string_view proc_dir, SourceChoice choice) {
  if (choice == SourceChoice::meminfo) return open_meminfo(std::string(proc_dir));
  auto module = open(proc_dir, all_entries);
  if (module || choice == SourceChoice::module) return module;
  auto reader = open_meminfo(std::string(proc_dir));
  if (!reader) {
    Error error = std::move(reader).error();
    error.message += " (and the module's entries: " + module.error().message + ')';
    return std::unexpected(std::move(error));
  }
  reader->fallback_ = std::move(module).error();
  return reader;
}

Result<Reader> Reader::open_meminfo(std::string proc_dir) {
  Reader reader(std::move(proc_dir));
  const std::string path = join(reader.proc_dir_, "meminfo");
  auto fd = detail::open_regular(AT_FDCWD, path.c_str(), path);
  if (!fd) return std::unexpected(std::move(fd).error());
  reader.source_ = DataSource::meminfo;
  reader.fds_[0] = std::move(*fd);
  return reader;
}

Result<Snapshot> Reader::meminfo_snapshot() const {
  // /proc/meminfo is about 1.5 KiB: one pread reads it whole, and only a much longer one costs
  // an allocation. A pread that finds the end would cost a system call each snapshot for nothing.
  std::array<char, 8192> buffer;
  std::string spill;
  const auto text =
      detail::read_whole(fds_[0].get(), buffer, spill, detail::ShortRead::ends_the_file);
  if (!text) {
    return std::unexpected(
        detail::system_error(join(proc_dir_, "meminfo"), "cannot read", text.error()));
  }
  const auto meminfo = parse_meminfo(*text);
  if (!meminfo) {
    return std::unexpected(detail::with_path(join(proc_dir_, "meminfo"), meminfo.error()));
  }
  return Snapshot{.free = meminfo->free,
                  .available = meminfo->available,
                  .file_lru = meminfo->file_lru,
                  .swap_free = meminfo->swap_free,
                  .anon_lru = meminfo->anon_lru,
                  .usable_total = meminfo->usable_total,
                  .marketed_total = marketed_size(meminfo->usable_total)};
}

}  // namespace ramglance
