// What the pressure benchmarks measure with besides the clock: a pressure
// file that stays fired, and a count of the read system calls a piece of
// code makes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ramglance/ramglance.hpp"
#include "workload/system.hpp"

namespace guest {

// A stand-in for a pressure file whose trigger has fired. The kernel
// clears a trigger's event as poll reports it, and only pressure raises it
// again, so the master of a pseudo-terminal in packet mode stands in: once
// its other end is flushed, its poll reports POLLPRI until it is read. (The
// test kernels have no Unix sockets.)
class FiredFile {
 public:
  FiredFile();

  ramglance::PressureWatch watch(const ramglance::PressureTrigger& trigger) const;
  int fd() const { return master_.get(); }
  void fire() const;
  // Reads the packet's status byte, which ends the POLLPRI.
  void quench() const;

 private:
  // Mounts devpts, which /dev/ptmx needs, before opening it.
  static Fd open_master();

  Fd master_ = open_master();
  std::optional<Fd> other_end_;
};

// The read system calls `operation` makes, counted by running it in a child
// under ptrace. (The test kernels keep no I/O accounting, /proc/self/io.)
// The child's copies of the descriptors share their files with this
// process, so it reads what this process would.
std::uint64_t read_calls(const std::function<void()>& operation);

}  // namespace guest
