// Checks that the entries hold up under many readers at once.
#pragma once

namespace guest {

// 8 threads x 20,000 open/read/close per entry (ramglance.load_reads= on
// the kernel command line sets another count) with pread loops beside them;
// notes the reads as "count: reads N" for the host's report.
void many_readers_agree_and_leak_nothing();

}  // namespace guest
