// Checks that every misuse of the entries gets the answer the platform gives
// a read-only seq_file, and leaves every value exact.
#pragma once

namespace guest {

// Every misuse of the files, as root and as another user, gets the answer
// the platform gives a read-only seq_file; then, with memory shaped so
// that every value shows, the same descriptor and a new one read values
// that agree with /proc/meminfo. The first notes how many inputs it tried
// as "count: bad inputs N" for the host's report.
void bad_input_gets_the_platforms_answer();
void passed_descriptor_reads_but_cannot_write();

}  // namespace guest
