// Ways to move the kernel's memory counters by a known amount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "workload/system.hpp"

namespace guest {

class Meminfo;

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

// Reads an open block device from its offset, to its end or for `limit`
// bytes, through the page cache; returns the bytes read.
std::uint64_t read_block_device(const Fd& device, std::uint64_t limit = UINT64_MAX);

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
  // The fills, in turn; each gives /proc/meminfo as it left it, the anon
  // lists' fill measured from where the file lists' left it.
  Meminfo fill_file_lists(bool multi_gen);
  Meminfo fill_anon_lists(bool multi_gen, const Meminfo& before);
  Meminfo fill_swap();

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
