#include "workload/memory_load.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "checks/checks.hpp"
#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/multi_gen_lru.hpp"
#include "workload/reports.hpp"
#include "workload/zram_swap.hpp"

namespace guest {

// A huge page needs an aligned range of its size: the mapping has room to
// place one.
TouchedAnonymousMemory::TouchedAnonymousMemory(std::size_t bytes, bool huge_pages)
    : mapped_bytes_(huge_pages ? bytes + huge_page_size() : bytes), bytes_(bytes) {
  mapping_ =
      mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) fail_errno(cat("mmap ", mapped_bytes_, " bytes"));
  start_ = mapping_;
  if (huge_pages) {
    const std::size_t align = huge_page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(mapping_);
    start_ = reinterpret_cast<void*>((at + align - 1) / align * align);
    if (madvise(start_, bytes_, MADV_HUGEPAGE) != 0) fail_errno("madvise MADV_HUGEPAGE");
  }
  auto* bytes_at = static_cast<volatile unsigned char*>(start_);
  for (std::size_t offset = 0; offset < bytes; offset += page_size()) bytes_at[offset] = 1;
}

TouchedAnonymousMemory::~TouchedAnonymousMemory() { munmap(mapping_, mapped_bytes_); }

std::size_t huge_page_size() {
  static const std::size_t size =
      std::stoull(read_file("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
  return size;
}

void TouchedAnonymousMemory::page_out() {
  if (madvise(start_, bytes_, MADV_PAGEOUT) != 0) fail_errno("madvise MADV_PAGEOUT");
}

std::uint64_t read_block_device(const Fd& device, std::uint64_t limit) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t wanted = std::min<std::uint64_t>(buffer.size(), limit - total);
    ssize_t got = read(device.get(), buffer.data(), wanted);
    if (got < 0) fail_errno("read the block device");
    if (got == 0) break;
    total += got;
  }
  return total;
}

namespace {

// The fills, in MiB: swap 12, Inactive(file) 20, Inactive(anon) 32,
// Active(file) 44, Active(anon) 60 (the two file fills are the scratch
// disk's 64). The live fields are compared with a slack of 1 MiB, a
// twelfth of the smallest fill. A report that leaves out or doubles a list
// is off by at least 20 MiB; one that reads a list in place of another, of
// the other kind or the other age, by at least 12 (44 - 32, 32 - 20); the
// anon lists in place of the file lists by 28 (92 - 64); total swap in
// place of free swap by 12; each well past the slack. The page cache
// filled here also sets MemAvailable apart from MemFree, so that free
// memory in place of available memory shows. What the system held before
// adds to each list, so the lists themselves are checked once filled, with
// room to spare: each apart from the others by more than 4 MiB, four times
// the slack.
constexpr std::uint64_t swapped_kib = 12 * kib_per_mib;
constexpr std::uint64_t active_file_kib = 44 * kib_per_mib;
constexpr std::uint64_t inactive_file_kib = (scratch_disk_bytes >> 10) - active_file_kib;
constexpr std::uint64_t inactive_anon_kib = 32 * kib_per_mib;
constexpr std::uint64_t active_anon_kib = 60 * kib_per_mib;
constexpr std::uint64_t apart_kib = 4 * kib_per_mib;

using Measure = std::function<std::uint64_t(const Meminfo&)>;

Measure line_of(std::string_view key) {
  return [key](const Meminfo& meminfo) { return meminfo.kib(key); };
}

std::uint64_t swap_used(const Meminfo& meminfo) {
  return meminfo.kib("SwapTotal") - meminfo.kib("SwapFree");
}

// Fails unless `what` grew by `expected_kib`, give or take an eighth.
void expect_landed(std::string_view what, const Measure& measure, const Meminfo& before,
                   const Meminfo& after, std::uint64_t expected_kib, std::string_view fill) {
  const auto rise =
      static_cast<std::int64_t>(measure(after)) - static_cast<std::int64_t>(measure(before));
  const auto expected = static_cast<std::int64_t>(expected_kib);
  if (rise < expected - expected / 8 || rise > expected + expected / 8)
    fail(cat("memory is not in the shape the value checks need: ", fill, " moved ", what, " by ",
             rise, " kB, not by about ", expected, " kB"));
}

// Every list far from empty and from every other, the anon lists' sum far
// from the file lists', and the two pairs of fields that a report could
// mistake for each other far apart.
void expect_lists_apart(const Meminfo& meminfo) {
  struct Amount {
    std::string name;
    std::uint64_t kib;
  };
  const std::vector<Amount> lists{
      {"Active(file)", meminfo.kib("Active(file)")},
      {"Inactive(file)", meminfo.kib("Inactive(file)")},
      {"Active(anon)", meminfo.kib("Active(anon)")},
      {"Inactive(anon)", meminfo.kib("Inactive(anon)")},
  };
  std::vector<std::pair<Amount, Amount>> pairs;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    pairs.push_back({lists[i], {"nothing", 0}});
    for (std::size_t j = i + 1; j < lists.size(); ++j) pairs.push_back({lists[i], lists[j]});
  }
  pairs.push_back({{"the file lists", meminfo.sum({"Active(file)", "Inactive(file)"})},
                   {"the anon lists", meminfo.sum({"Active(anon)", "Inactive(anon)"})}});
  pairs.push_back(
      {{"MemAvailable", meminfo.kib("MemAvailable")}, {"MemFree", meminfo.kib("MemFree")}});
  pairs.push_back({{"SwapTotal", meminfo.kib("SwapTotal")}, {"SwapFree", meminfo.kib("SwapFree")}});
  std::string close;
  for (const auto& [one, other] : pairs) {
    const std::uint64_t apart = one.kib > other.kib ? one.kib - other.kib : other.kib - one.kib;
    if (apart <= apart_kib)
      close += cat("\n  ", one.name, " ", one.kib, " kB and ", other.name, " ", other.kib, " kB");
  }
  if (!close.empty())
    fail(cat("memory is not in the shape the value checks need: these are within ", apart_kib,
             " kB of each other:", close));
}

void write_tmpfs(const Fd& file, std::uint64_t bytes) {
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (std::uint64_t at = 0; at < bytes; at += chunk.size())
    if (pwrite(file.get(), chunk.data(), chunk.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(chunk.size()))
      fail_errno("write the tmpfs file");
}

void read_tmpfs(const Fd& file, std::uint64_t bytes) {
  std::string back(std::size_t{1} << 20, '\0');
  for (std::uint64_t at = 0; at < bytes; at += back.size())
    if (pread(file.get(), back.data(), back.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(back.size()))
      fail_errno("read the tmpfs file");
}

// Maps the start of an open file and reads a byte of every page, so that
// each page comes in through a page fault.
void fault_in(const Fd& file, std::uint64_t bytes) {
  void* start = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file.get(), 0);
  if (start == MAP_FAILED) fail_errno(cat("mmap ", bytes, " bytes of a file"));
  const auto* bytes_at = static_cast<const volatile unsigned char*>(start);
  for (std::uint64_t offset = 0; offset < bytes; offset += page_size()) (void)bytes_at[offset];
  munmap(start, bytes);
}

}  // namespace

// Each fill is measured against /proc/meminfo around it alone. Where a new
// page starts depends on the LRU. The classic one puts it on an inactive
// list and a second access promotes it. The multi-gen LRU counts its two
// youngest generations as active: a page that comes in through a fault
// starts in the youngest, a file page read() in an old one (a second read
// leaves it there), and any other new anonymous page in the second
// youngest, which takes an aging to turn inactive.
ShapedMemory::ShapedMemory()
    : disk_(open_or_fail(scratch_disk, O_RDONLY)), shmem_(memfd_create("shaped", MFD_CLOEXEC)) {
  if (shmem_.get() < 0) fail_errno("memfd_create");
  const std::optional<bool> enabled = multi_gen_lru_enabled();
  if (enabled == false)
    fail(cat("the kernel has the multi-gen LRU but ", lru_gen_enabled, " says it is off"));
  // A kernel without the multi-gen LRU has the classic one.
  const bool multi_gen = enabled.has_value();
  // What waits in the second youngest generation since boot, the
  // initramfs's pages among it, turns inactive now rather than with the
  // tmpfs file's aging below.
  if (multi_gen) age_multi_gen_lru();

  const Meminfo file_lists_filled = fill_file_lists(multi_gen);
  fill_anon_lists(multi_gen, file_lists_filled);
  expect_lists_apart(fill_swap());
}

Meminfo ShapedMemory::fill_file_lists(bool multi_gen) {
  const Meminfo before = Meminfo::read();
  std::string_view file_fill;
  if (multi_gen) {
    fault_in(disk_, active_file_kib * 1024);
    if (lseek(disk_.get(), static_cast<off_t>(active_file_kib * 1024), SEEK_SET) < 0)
      fail_errno("lseek the scratch disk");
    read_block_device(disk_);
    file_fill = "faulting the first part of the disk in and reading the rest once";
  } else {
    expect_equal(cat("bytes read from ", scratch_disk), scratch_disk_bytes,
                 read_block_device(disk_));
    if (lseek(disk_.get(), 0, SEEK_SET) != 0) fail_errno("lseek the scratch disk");
    read_block_device(disk_, active_file_kib * 1024);
    file_fill = "reading the first part of the disk twice and the rest once";
  }
  Meminfo after = Meminfo::read();
  expect_landed("Active(file)", line_of("Active(file)"), before, after, active_file_kib, file_fill);
  expect_landed("Inactive(file)", line_of("Inactive(file)"), before, after, inactive_file_kib,
                file_fill);
  return after;
}

// The classic LRU: a tmpfs page written is marked referenced, reading it
// promotes it, and anonymous memory touched once stays inactive. The
// multi-gen LRU: the tmpfs pages written turn inactive at the next aging,
// and the pages touched afterwards come in through faults.
Meminfo ShapedMemory::fill_anon_lists(bool multi_gen, const Meminfo& before_tmpfs) {
  const std::uint64_t tmpfs_kib = multi_gen ? inactive_anon_kib : active_anon_kib;
  const std::uint64_t touched_kib = multi_gen ? active_anon_kib : inactive_anon_kib;
  write_tmpfs(shmem_, tmpfs_kib * 1024);
  if (multi_gen)
    age_multi_gen_lru();
  else
    read_tmpfs(shmem_, tmpfs_kib * 1024);
  const Meminfo before_touching = Meminfo::read();
  const std::string_view tmpfs_list = multi_gen ? "Inactive(anon)" : "Active(anon)";
  expect_landed(
      tmpfs_list, line_of(tmpfs_list), before_tmpfs, before_touching, tmpfs_kib,
      multi_gen ? "writing a tmpfs file, then aging" : "writing and reading a tmpfs file");

  touched_anon_.emplace(touched_kib * 1024);
  Meminfo after = Meminfo::read();
  const std::string_view touched_list = multi_gen ? "Active(anon)" : "Inactive(anon)";
  expect_landed(touched_list, line_of(touched_list), before_touching, after, touched_kib,
                "touching anonymous memory once");
  return after;
}

Meminfo ShapedMemory::fill_swap() {
  swap_on_zram_once();
  const Meminfo before = Meminfo::read();
  swapped_.emplace(swapped_kib * 1024);
  swapped_->page_out();
  Meminfo after = Meminfo::read();
  expect_landed("used swap", swap_used, before, after, swapped_kib, "paging anonymous memory out");
  return after;
}

void ShapedMemory::expect_still_apart() const { expect_lists_apart(Meminfo::read()); }

std::string ShapedMemory::summary() const {
  const Meminfo meminfo = Meminfo::read();
  std::string summary;
  for (std::string_view key : {"Active(file)", "Inactive(file)", "Active(anon)", "Inactive(anon)",
                               "MemFree", "MemAvailable", "SwapFree", "SwapTotal"})
    summary += cat(summary.empty() ? "" : ", ", key, " ", meminfo.kib(key));
  return summary + " kB";
}

const ShapedMemory& shaped_memory() {
  static const ShapedMemory shaped;
  shaped.expect_still_apart();
  return shaped;
}

}  // namespace guest
