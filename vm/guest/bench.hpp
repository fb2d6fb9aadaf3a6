// The benchmark suites: what a read of each entry costs, how reads scale
// across vCPUs, and how the cost grows with the block devices. Results go
// to the console as "bench: NAME VALUE" lines between "bench: start" and
// "bench: done".
#pragma once

#include <string_view>

namespace guest {

// "reads": instructions per call, for a boot under -icount shift=0.
// "scaling": reads per second with 1, 2, 4... readers, for a multi-threaded boot.
// "block-devices": instructions per read of the entries that walk the block
// devices, and of /proc/meminfo, named after the ram disks the boot has.
void run_bench(std::string_view mode);

}  // namespace guest
