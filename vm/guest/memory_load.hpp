// Ways to move the kernel's memory counters by a known amount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cgroup.hpp"
#include "system.hpp"

namespace guest {

// An anonymous private mapping with every page written, unmapped when it goes.
class TouchedAnonymousMemory {
 public:
  // With `huge_pages`, the pages are asked for as transparent huge pages
  // (MADV_HUGEPAGE), the mapping aligned to their size.
  explicit TouchedAnonymousMemory(std::size_t bytes, bool huge_pages = false);
  TouchedAnonymousMemory(const TouchedAnonymousMemory&) = delete;
  TouchedAnonymousMemory& operator=(const TouchedAnonymousMemory&) = delete;
  ~TouchedAnonymousMemory();

  // Asks the kernel to reclaim these pages now, which sends them to swap.
  void page_out();

 private:
  void* mapping_;
  std::size_t mapped_bytes_;
  void* start_;
  std::size_t bytes_;
};

// The size of a transparent huge page mapped by one page middle directory.
std::size_t huge_page_size();

// The one zram swap device of a boot holds every use of it: the memory
// shape's, the Sf check's, and the pressure check's reclaim bursts on top.
inline constexpr std::size_t zram_swap_bytes = std::size_t{128} << 20;

// Sizes /dev/zram0, writes a swap signature on it and swaps on it.
void swap_on_zram();
// The same, unless this boot swaps on it already.
void swap_on_zram_once();

// Reads an open block device from its offset, to its end or for `limit`
// bytes, through the page cache; returns the bytes read.
std::uint64_t read_block_device(const Fd& device, std::uint64_t limit = UINT64_MAX);

inline constexpr std::string_view lru_gen_enabled = "/sys/kernel/mm/lru_gen/enabled";

// Whether the multi-gen LRU runs, or nothing on a kernel without it.
std::optional<bool> multi_gen_lru_enabled();
// Starts a new youngest generation of the multi-gen LRU: every page not
// found mapped and accessed since the last aging grows a generation older.
void age_multi_gen_lru();

// A child process in `cgroup` that maps and touches more anonymous memory
// each time it is asked to, and is killed when this goes. Should memory run
// out, the kernel kills it rather than /init, which it cannot kill.
class MemoryHog {
 public:
  explicit MemoryHog(const MemoryCgroup& cgroup);
  MemoryHog(const MemoryHog&) = delete;
  MemoryHog& operator=(const MemoryHog&) = delete;
  ~MemoryHog();

  // Returns once the child holds `bytes` more, in whole pages.
  void grow(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  [[noreturn]] static void serve(int requests, int replies);

  pid_t child_ = -1;
  int requests_ = -1;
  int replies_ = -1;
  std::size_t held_ = 0;
};

// Tens of MiB on each of the four LRU lists and on swap, each fill checked
// to have landed, then the whole checked to tell every list apart: a
// report that sums the wrong lists reads a number far from the right one.
// It takes the scratch disk, which nothing else may hold open meanwhile
// (its page cache is one of the fills).
class ShapedMemory {
 public:
  ShapedMemory();
  // Fails unless the lists are still apart.
  void expect_still_apart() const;
  // The lists and swap as they stand.
  std::string summary() const;

 private:
  Fd disk_;
  Fd shmem_;
  std::optional<TouchedAnonymousMemory> touched_anon_;
  std::optional<TouchedAnonymousMemory> swapped_;
};

// Shapes memory on the first call and holds the shape for the rest of the
// boot (under KASAN a shape takes many seconds); each call checks that the
// lists are still apart.
const ShapedMemory& shaped_memory();

}  // namespace guest
