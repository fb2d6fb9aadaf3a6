// A screen for a newcomer: the four files beside the /proc/meminfo lines
// their numbers come from.
#pragma once

namespace guest {

// Loads the module, swaps on a little zram and reads the scratch disk so
// that every field has a value, and prints the screen.
void run_demo();

}  // namespace guest
