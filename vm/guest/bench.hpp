// The benchmark suites: what a read of each entry costs, and how reads
// scale across vCPUs. Results go to the console as "bench: NAME VALUE"
// lines between "bench: start" and "bench: done".
#pragma once

#include <string_view>

namespace guest {

// "reads": instructions per call, for a boot under -icount shift=0.
// "scaling": reads per second with 1, 2, 4... readers, for a multi-threaded boot.
void run_bench(std::string_view mode);

}  // namespace guest
