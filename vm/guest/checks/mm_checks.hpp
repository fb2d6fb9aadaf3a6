// The module under the rest of Android's memory management: transparent
// huge pages, memory cgroups, CMA and memory that goes offline.
#pragma once

namespace guest {

void huge_pages_show_in_as();
void cgroup_reader_reads_node_values();
void free_cma_counts_in_fr();
void offline_memory_moves_the_totals();

}  // namespace guest
