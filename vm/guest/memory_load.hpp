// Ways to move the kernel's memory counters by a known amount.
#pragma once

#include <cstddef>
#include <cstdint>

namespace guest {

// An anonymous private mapping with every page written, unmapped when it goes.
class TouchedAnonymousMemory {
 public:
  explicit TouchedAnonymousMemory(std::size_t bytes);
  TouchedAnonymousMemory(const TouchedAnonymousMemory&) = delete;
  TouchedAnonymousMemory& operator=(const TouchedAnonymousMemory&) = delete;
  ~TouchedAnonymousMemory();

  // Asks the kernel to reclaim these pages now, which sends them to swap.
  void page_out();

 private:
  void* start_;
  std::size_t bytes_;
};

// Sizes /dev/zram0, writes a swap signature on it and swaps on it.
void swap_on_zram(std::size_t bytes);

class Fd;

// Reads an open block device from its offset to its end through the page
// cache; returns the bytes read.
std::uint64_t read_block_device(const Fd& device);

}  // namespace guest
