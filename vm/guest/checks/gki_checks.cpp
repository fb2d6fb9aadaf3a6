/*
 * Reads what two kinds of boot show in the guest: one check takes KFENCE's setting and counters,
 * the other looks for a cgroup's pressure file that must be missing. Each runs top to bottom, ends
 * at the first value that differs, and leaves a note when all of them hold. The KFENCE check needs
 * debugfs mounted before it reads the statistics. The cgroup check uses the trigger it shares with
 * the pressure checks.
 */
#include "checks/gki_checks.hpp"

#include <sstream>
#include <string>

#include "checks/pressure_checks.hpp"
#include "ramglance/ramglance.hpp"
#include "tap.hpp"
#include "workload/cgroup.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

// A "NAME: N" line of KFENCE's debugfs statistics.
long kfence_stat(const std::string& stats, std::string_view name) {
  std::istringstream lines(stats);
  // Asked for "enabled", the line "enabled: 1" gives the text from index 9 on, "1".
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(cat(name, ": "))) return std::stol(line.substr(name.size() + 2));
  fail(cat("no ", name, " in KFENCE's statistics:\n", stats));
}

}  // namespace

void kfence_samples_every_500_ms() {
  expect_equal("KFENCE's sample_interval", std::string("500\n"),
               read_file("/sys/module/kfence/parameters/sample_interval"));
  mount_debugfs_once();
  const std::string stats = read_file("/sys/kernel/debug/kfence/stats");
  expect_equal("KFENCE enabled", 1L, kfence_stat(stats, "enabled"));
  const long sampled = kfence_stat(stats, "total allocations");
  // Finding no bug means something only if an allocation was sampled.
  if (sampled < 1) fail("KFENCE has sampled no allocation");
  expect_equal("bugs KFENCE found", 0L, kfence_stat(stats, "total bugs"));
  note(cat("KFENCE sampled ", sampled, " allocations, found no bug"));
}

void cgroup_pressure_is_disabled() {
  expect_equal("cgroup_disable= on the command line", std::string("pressure"),
               kernel_parameter("cgroup_disable").value_or("nothing"));
  const MemoryCgroup cgroup("no-pressure", std::uint64_t{64} << 20);
  const std::string path = cat(cgroup.path(), "/memory.pressure");
  if (stat_if_exists(path)) fail(cat(path, " exists"));
  const auto watch = ramglance::PressureWatch::open(pressure_trigger, path);
  if (watch) fail(cat(path, " took a trigger"));
  // The whole message is compared, so new wording in the library has to be followed here.
  expect_equal("the watch's error",
               cat(path,
                   ": cannot open: No such file or directory: cgroup pressure is disabled on this "
                   "kernel (booted with cgroup_disable=pressure); /proc/pressure/memory takes a "
                   "trigger for the whole system"),
               watch.error().message);
  const auto system_wide = ramglance::PressureWatch::open(pressure_trigger);
  if (!system_wide) fail(system_wide.error().message);
  note(watch.error().message);
}

}  // namespace guest
