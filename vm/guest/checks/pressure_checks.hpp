// The client's pressure watch on the kernel's own PSI: which triggers a
// kernel takes from whom, the silence of an idle guest, and the error of a
// kernel booted without PSI. The watch under pressure is part of the
// kept-open reader's pressure check (reader_checks.hpp).
#pragma once

#include "ramglance/ramglance.hpp"

namespace guest {

// The trigger the pressure check waits on and an idle guest must not fire:
// the shortest window 6.1 takes, for as many events as its pressure gives
// (a trigger fires once a window at most).
extern const ramglance::PressureTrigger pressure_trigger;

// Windows and privileges as 6.1 and 6.12 judge them, as root, as another
// user, and as another user on a file that root opened.
void triggers_follow_the_kernels_rules();
// No event of pressure_trigger within four windows.
void idle_guest_fires_no_trigger();
// Removing a cgroup ends a wait on its memory.pressure with POLLERR.
void watch_on_a_removed_cgroup_fails();
// Booted with psi=0: the watch and the command say so, naming the file.
void no_psi_is_a_clear_error();

}  // namespace guest
