// The benchmark suites: what a read of each entry costs, how reads scale
// across vCPUs, and how the cost grows with the block devices. Results go
// to the console as protocol::bench lays them out.
#pragma once

#include <string_view>

namespace guest {

// Runs one of protocol::bench::suite, named whole ("bench-reads").
void run_bench(std::string_view suite);

}  // namespace guest
