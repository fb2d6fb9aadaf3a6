// A screen for a newcomer: the four files beside the /proc/meminfo lines
// their numbers come from.
#pragma once

#include <string_view>

namespace guest {

// The host prints what the guest writes between these two lines.
inline constexpr std::string_view demo_begin = "=== ramglance demo ===";
inline constexpr std::string_view demo_end = "=== end of demo ===";

// Loads the module, swaps on a little zram and reads the scratch disk so
// that every field has a value, and prints the screen.
void run_demo();

}  // namespace guest
