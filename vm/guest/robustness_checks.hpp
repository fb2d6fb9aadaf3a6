// Checks that the entries hold up under misuse, failing allocations and load.
// Each notes the counts behind it as "count: WHAT N" for the host's report.
#pragma once

#include <string_view>

#include "system.hpp"

namespace guest {

// Every misuse of the files, as root and as another user, gets the answer
// the platform gives a read-only seq_file; then, with memory shaped so
// that every value shows, the same descriptor and a new one read values
// that agree with /proc/meminfo.
void bad_input_gets_the_platforms_answer();
void passed_descriptor_reads_but_cannot_write();

// Needs failslab: each allocation of an open, read and close failing in
// turn, by fail-nth and by the task filter, reaches the module's open, and
// a fault there fails the open with ENOMEM.
void failed_allocations_fail_the_open_only();

// A proc file of this thread's own fault-injection state, kept open: opening
// it while faults are injected would fail.
class ThreadFaultKnob {
 public:
  explicit ThreadFaultKnob(std::string_view name);
  void write_value(long value) const;
  long read_value() const;

 private:
  Fd fd_;
};

// Needs failslab: sets it up to fail, with probability 100, every slab
// allocation of the thread that made this one while that thread asks for
// it; other threads allocate as usual.
class FailingAllocations {
 public:
  FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();
  void fail_every_one(bool failing) const;

 private:
  ThreadFaultKnob make_it_fail_;
};
// Needs kmemleak: the baseline, taken before the checks, and the verdict.
void clear_kmemleak_baseline();
void kmemleak_finds_nothing();

// 8 threads x 20,000 open/read/close per entry (ramglance.load_reads= on
// the kernel command line sets another count) with pread loops beside them.
void many_readers_agree_and_leak_nothing();

}  // namespace guest
