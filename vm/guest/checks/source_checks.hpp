// The library's other source, /proc/meminfo, against the module on the same boot: what a memory
// service reads where the module is not loaded or its entries may not be read.
#pragma once

#include <string_view>

namespace guest {

// Where the entries do not open, for REASON (the error of their open): the library's auto reader
// and the shell user's ramglance --source auto, in DOMAIN unless it is empty, read values that
// fit /proc/meminfo, the marketed size the planned one, and say REASON.
void expect_auto_falls_back(std::string_view reason, std::string_view domain);

// Before the module loads: the library's auto reader and the shell user's ramglance --source
// auto read /proc/meminfo and say that no entry exists; ramglance alone exits 1.
void auto_reads_meminfo_without_the_module();
// The /proc/meminfo source's marketed size against the planned one and meminfo_spec.
void meminfo_source_marketed_is_the_planned_one();
// With memory in its shape, each live value of the /proc/meminfo source's snapshot lies within
// the module's snapshots taken before and after it; the totals are equal.
void meminfo_source_agrees_with_the_module();

}  // namespace guest
