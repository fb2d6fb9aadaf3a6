// Checks that the entries hold up when the allocations under them fail, and
// that nothing leaks: failslab's faults and kmemleak's verdict, on a kernel
// that has them. Each check notes the counts behind it as "count: WHAT N"
// for the host's report.
#pragma once

#include <string_view>

#include "workload/system.hpp"

namespace guest {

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

}  // namespace guest
