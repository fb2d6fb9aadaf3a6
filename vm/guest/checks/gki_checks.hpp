// What a kernel booted as GKI's are shows in the guest: the main test
// kernel's KFENCE, and the command line GKI builds in.
#pragma once

namespace guest {

// KFENCE is on, samples every 500 ms, has sampled allocations and found no
// bug in them.
void kfence_samples_every_500_ms();
// With cgroup_disable=pressure, a cgroup has no memory.pressure: a watch on
// it says why, and a system-wide watch still registers.
void cgroup_pressure_is_disabled();

}  // namespace guest
