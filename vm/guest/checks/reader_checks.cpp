#include "checks/reader_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks/allocation_failure_checks.hpp"
#include "checks/checks.hpp"
#include "checks/pressure_checks.hpp"
#include "ramglance/ramglance.hpp"
#include "tap.hpp"
#include "workload/cgroup.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_hog.hpp"
#include "workload/memory_load.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"
#include "workload/zram_swap.hpp"

namespace guest {

namespace {

// The snapshot's value of each live field.
const std::pair<const Field*, ramglance::Kib ramglance::Snapshot::*> snapshot_values[] = {
    {&free_field, &ramglance::Snapshot::free},
    {&available_field, &ramglance::Snapshot::available},
    {&file_field, &ramglance::Snapshot::file_lru},
    {&swap_free_field, &ramglance::Snapshot::swap_free},
    {&anon_field, &ramglance::Snapshot::anon_lru},
    {&size_field, &ramglance::Snapshot::usable_total},
};

// One pread of /proc/meminfo into a buffer of its own, so that taking it
// allocates nothing.
struct MeminfoText {
  std::array<char, 8192> bytes{};
  ssize_t size = 0;
  int error = 0;

  void take(const Fd& meminfo) {
    size = pread(meminfo.get(), bytes.data(), bytes.size(), 0);
    error = size < 0 ? errno : 0;
  }
  Meminfo parsed() const {
    if (error != 0) fail(cat("pread /proc/meminfo: ", errno_name(error)));
    if (static_cast<std::size_t>(size) == bytes.size()) fail("/proc/meminfo fills the buffer");
    return Meminfo::parse({bytes.data(), static_cast<std::size_t>(size)});
  }
};

// A snapshot between two reads of /proc/meminfo.
struct Sample {
  MeminfoText before, after;
  ramglance::Result<ramglance::Snapshot> snapshot;
};

ramglance::Reader open_reader() {
  auto reader = ramglance::Reader::open();
  if (!reader) fail(cat("opening the reader: ", reader.error().message));
  return std::move(*reader);
}

// The client's reader and /proc/meminfo, both opened once, up front.
class KeptOpen {
 public:
  KeptOpen() : meminfo_(open_or_fail("/proc/meminfo", O_RDONLY)), reader_(open_reader()) {
    // The first reads set up each file's buffer in the kernel; the
    // marketed size then stands for good.
    Sample first;
    take(first);
    marketed_ = first.snapshot.value_or(ramglance::Snapshot{}).marketed_total;
    expect_exact(first);
  }

  // Allocates nothing, and fails nothing: expect_exact judges it afterwards.
  void take(Sample& sample) const {
    sample.before.take(meminfo_);
    sample.snapshot = reader_.snapshot();
    sample.after.take(meminfo_);
  }

  // As take, but the snapshot is the one WATCH takes at its next event, and
  // /proc/meminfo is read before the wait and after it. False once the
  // watch is stopped.
  bool take_at_event(Sample& sample, const ramglance::PressureWatch& watch) const {
    sample.before.take(meminfo_);
    const auto event = watch.wait(reader_, std::chrono::milliseconds(-1));
    sample.after.take(meminfo_);
    if (!event) {
      sample.snapshot = std::unexpected(event.error());
    } else if (event->wake == ramglance::Wake::pressure) {
      sample.snapshot = event->snapshot;
    }
    return !event || event->wake == ramglance::Wake::pressure;
  }

  // Each live value within what /proc/meminfo showed around it, give or
  // take the slack of the value checks, and the marketed size as first
  // read. Returns /proc/meminfo as read after the snapshot.
  Meminfo expect_exact(const Sample& sample) const {
    const Meminfo before = sample.before.parsed();
    Meminfo after = sample.after.parsed();
    if (!sample.snapshot) fail(cat("snapshot failed: ", sample.snapshot.error().message));
    std::string mismatches;
    for (const auto& [field, value_in] : snapshot_values) {
      const std::string misfit =
          misfit_with_meminfo(source_of(*field), (*sample.snapshot).*value_in, before, after);
      if (!misfit.empty()) mismatches += cat("\n", misfit);
    }
    if (sample.snapshot->marketed_total != marketed_)
      mismatches += cat("\nthe marketed size read ", sample.snapshot->marketed_total, " KB, first ",
                        marketed_, " KB");
    if (!mismatches.empty()) fail(cat("a snapshot departs from /proc/meminfo:", mismatches));
    return after;
  }

 private:
  Fd meminfo_;
  ramglance::Reader reader_;
  ramglance::Kib marketed_ = 0;
};

// A thread that waits on pressure_trigger from its start until stop(), and
// keeps each event's sample, read through descriptors of its own.
class PressureEvents {
 public:
  PressureEvents() : watch_(open_watch()), thread_([this] { keep_events(); }) {}
  PressureEvents(const PressureEvents&) = delete;
  PressureEvents& operator=(const PressureEvents&) = delete;
  ~PressureEvents() { stop(); }

  // The samples of the events so far, the last of them a failed one if the
  // watch failed.
  const std::vector<Sample>& stop() {
    watch_.stop();
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  static ramglance::PressureWatch open_watch() {
    auto watch = ramglance::PressureWatch::open(pressure_trigger);
    if (!watch) fail(watch.error().message);
    return std::move(*watch);
  }

  void keep_events() {
    for (Sample sample; kept_.take_at_event(sample, watch_);) {
      samples_.push_back(sample);
      if (!sample.snapshot) return;
    }
  }

  const KeptOpen kept_;
  ramglance::PressureWatch watch_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// One figure of a cgroup's memory.stat, in KiB.
std::uint64_t stat_kib(const MemoryCgroup& cgroup, std::string_view key) {
  std::istringstream stat(cgroup.read("memory.stat"));
  for (std::string name, value; stat >> name >> value;)
    if (name == key) return std::stoull(value) >> 10;
  fail(cat("no ", key, " in ", cgroup.path(), "/memory.stat"));
}

}  // namespace

void kept_open_reader_outlasts_failing_allocations() {
  constexpr int rounds = 16;
  const KeptOpen kept;
  std::vector<Sample> samples(rounds);
  std::array<int, rounds> open_errors{};
  {
    const FailingAllocations failing;
    failing.fail_every_one(true);
    for (int round = 0; round < rounds; ++round) {
      const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
      open_errors[round] = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      kept.take(samples[round]);
    }
    failing.fail_every_one(false);
  }
  for (int round = 0; round < rounds; ++round) {
    expect_equal(cat("opening /proc/meminfo with every allocation failing, round ", round + 1),
                 std::string("ENOMEM"), errno_name(open_errors[round]));
    kept.expect_exact(samples[round]);
  }
  note(cat(rounds, " snapshots exact while /proc/meminfo could not be opened"));
}

// The pressure is a memory cgroup's: its limit is far below the free
// memory, so reclaim runs in the child as it charges, and the zone
// watermarks, zram's allocations and every other process stay clear of it.
void kept_open_reader_stays_exact_under_pressure() {
  constexpr std::uint64_t limit_kib = 128 * kib_per_mib;
  swap_on_zram_once();
  const MemoryCgroup cgroup("pressure", limit_kib * 1024);

  // Page cache to squeeze, charged to the cgroup: an unwritten ram disk
  // read in it, kept while the device is open here.
  const Fd ram_disk = open_or_fail(pressure_disk, O_RDONLY);
  run_in_child("the ram disk's reader", [&] {
    cgroup.enter();
    read_block_device(ram_disk);
  });
  const std::uint64_t file_kib = stat_kib(cgroup, "file");
  if (file_kib < limit_kib / 4) fail(cat("the cgroup holds only ", file_kib, " kB of page cache"));
  const KeptOpen kept;
  // The memory shape may hold some of the swap already.
  const std::uint64_t swap_kib = Meminfo::read().kib("SwapFree");

  // Half the free swap taken by the cgroup and its page cache down to a
  // third is pressure that reclaim has met; the swap left keeps the
  // cgroup's reclaim from running dry and calling the OOM killer.
  constexpr std::size_t step = std::size_t{1} << 20;
  const auto stall_before = ramglance::read_memory_pressure();
  PressureEvents events;
  MemoryHog hog(cgroup);
  const std::uint64_t most_kib = 2 * (limit_kib + swap_kib);
  Sample sample;
  std::uint64_t swapped_kib = 0;
  std::uint64_t lowest_file_kib = file_kib;
  int steps = 0;
  while (hog.held() / 1024 < most_kib) {
    hog.grow(step);
    ++steps;
    kept.take(sample);
    kept.expect_exact(sample);
    swapped_kib = std::stoull(cgroup.read("memory.swap.current")) >> 10;
    lowest_file_kib = std::min(lowest_file_kib, stat_kib(cgroup, "file"));
    if (swapped_kib * 2 >= swap_kib && lowest_file_kib * 3 <= file_kib) {
      const std::vector<Sample>& at_events = events.stop();
      for (const Sample& event : at_events) kept.expect_exact(event);
      if (at_events.empty()) fail(cat(ramglance::trigger_text(pressure_trigger), " never fired"));
      const auto stall_after = ramglance::read_memory_pressure();
      if (!stall_before || !stall_after) fail("cannot read /proc/pressure/memory");
      note(cat(at_events.size(), at_events.size() == 1 ? " event" : " events", " of ",
               ramglance::trigger_text(pressure_trigger), ", each snapshot exact; some stall grew ",
               (stall_after->some.total_us - stall_before->some.total_us) / 1000, " ms"));
      note(cat(steps, " exact snapshots while a child in a ", limit_kib / kib_per_mib,
               " MiB cgroup took ", hog.held() >> 20, " MiB: ", swapped_kib, " kB of ", swap_kib,
               " kB free swap taken, its page cache from ", file_kib, " down to ", lowest_file_kib,
               " kB"));
      return;
    }
  }
  fail(cat("no pressure after a child in a ", limit_kib / kib_per_mib, " MiB cgroup took ",
           hog.held() >> 20, " MiB: ", swapped_kib, " kB of ", swap_kib,
           " kB free swap taken, its page cache from ", file_kib, " down to ", lowest_file_kib,
           " kB at lowest"));
}

}  // namespace guest
