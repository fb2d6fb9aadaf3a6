// Swap on the boot's zram device.
#pragma once

#include <cstddef>

namespace guest {

// The one zram swap device of a boot holds every use of it: the memory
// shape's, the Sf check's, and the pressure check's reclaim bursts on top.
inline constexpr std::size_t zram_swap_bytes = std::size_t{128} << 20;

// Sizes /dev/zram0, writes a swap signature on it and swaps on it.
void swap_on_zram();
// The same, unless this boot swaps on it already.
void swap_on_zram_once();

}  // namespace guest
