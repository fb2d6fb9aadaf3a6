// The client's kept-open reader when memory is short: a poller keeps its
// descriptors open because an open allocates, and may fail or stall just
// when memory is scarce. Each snapshot is checked against /proc/meminfo
// read through a descriptor opened beforehand, around it.
#pragma once

namespace guest {

// Needs failslab: with every slab allocation of the reading thread failing,
// opening /proc/meminfo fails with ENOMEM and the snapshots stay exact.
void kept_open_reader_outlasts_failing_allocations();

// With the usable memory cut down (ram_withholder), a child process fills
// it until zram swap is full and the page cache squeezed, each step
// followed by a checked snapshot.
void kept_open_reader_stays_exact_under_pressure();

}  // namespace guest
