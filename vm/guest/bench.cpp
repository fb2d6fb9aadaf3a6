/*
 * Measures what it costs to read several /proc entries, in one of two modes. One reports the
 * average instructions per call for a set of operations, the other the reads per second as the
 * number of threads doubles. Both modules are loaded before either starts, and each figure goes
 * out as a "bench: " line through print_line. A final line marks a run that got to its end.
 */
#include "bench.hpp"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ramglance/ramglance.hpp"
#include "system.hpp"
#include "tap.hpp"

namespace guest {
namespace {

using Clock = std::chrono::steady_clock;

// Big enough for the whole of /proc/meminfo in one read.
thread_local char buffer[8192];

// An empty read counts as a failure, so an entry that yields nothing cannot pass for a fast one.
void open_read_close(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(cat("open ", path));
  if (read(fd, buffer, sizeof buffer) <= 0) fail_errno(cat("read ", path));
  close(fd);
}

// Reading at offset 0 leaves the file position alone, so one descriptor serves every call; plain
// read would reach the end of the file instead.
void pread_at_zero(int fd) {
  if (pread(fd, buffer, sizeof buffer, 0) <= 0) fail_errno("pread");
}

// Under -icount shift=0 the guest clock advances one nanosecond per
// instruction, so elapsed nanoseconds count the instructions executed.
template <class Operation>
double instructions_per_call(Operation operation) {
  // The first 200 calls are not timed, which keeps one-time costs out of the average. If the 4000
  // timed calls take 8,000,000 ns, the result is 2000 per call, loop overhead included.
  constexpr int kWarmUp = 200;
  constexpr int kCalls = 4000;
  for (int i = 0; i < kWarmUp; ++i) operation();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCalls; ++i) operation();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
}

void report(std::string_view name, double value) { print_line(cat("bench: ", name, ' ', value)); }

constexpr const char* kEntries[] = {"ramglance_null", "ramglance", "meminfo_sw", "meminfo_size",
                                    "meminfo_spec"};

void measure_reads() {
  for (const char* entry : kEntries) {
    const std::string path = cat("/proc/", entry);
    report(cat(entry, ".open_read_close"),
           instructions_per_call([&] { open_read_close(path.c_str()); }));
    // Opened once outside the timed operation, so the .pread figure leaves out open and close.
    const Fd fd = open_or_fail(path, O_RDONLY);
    report(cat(entry, ".pread"), instructions_per_call([&] { pread_at_zero(fd.get()); }));
  }
  report("version.open_read_close", instructions_per_call([] { open_read_close("/proc/version"); }));
  report("meminfo.open_read_close", instructions_per_call([] { open_read_close("/proc/meminfo"); }));
  report("meminfo.parsed", instructions_per_call([] {
           if (!ramglance::read_meminfo()) fail("reading /proc/meminfo failed");
         }));
  report("sysinfo", instructions_per_call([] {
           struct sysinfo info;
           if (sysinfo(&info) != 0) fail_errno("sysinfo");
         }));
  // Opening the reader is likewise not timed; only snapshot() is.
  auto reader = ramglance::Reader::open();
  if (!reader) fail(reader.error().message);
  report("client.snapshot", instructions_per_call([&] {
           if (!reader->snapshot()) fail("snapshot failed");
         }));
}

// Reads per second of `readers` threads, one per vCPU, opening, reading and
// closing `path` for a fixed stretch of time.
double throughput(const std::string& path, unsigned readers) {
  constexpr auto kStretch = std::chrono::milliseconds(400);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  // The extra count is for the calling thread, so the clock starts only once every reader has been
  // created and pinned.
  std::latch start(readers + 1);
  std::vector<std::jthread> threads;
  for (unsigned cpu = 0; cpu < readers; ++cpu) {
    threads.emplace_back([&, cpu] {
      pin_to_cpu(cpu);
      start.arrive_and_wait();
      long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        open_read_close(path.c_str());
        ++done;
      }
      // Each thread counts locally and adds its total once, so the readers do not contend for a
      // shared counter while being measured.
      reads += done;
    });
  }
  start.arrive_and_wait();
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(kStretch);
  stop = true;
  // Destroying the jthreads joins them, so `reads` is complete before it is used. The end time is
  // taken after that, because reads finished after the stop flag was set are counted too.
  threads.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return static_cast<double>(reads) / seconds;
}

void measure_scaling() {
  const unsigned cpus = online_cpus();
  for (const char* entry : kEntries) {
    const std::string path = cat("/proc/", entry);
    // Doubles from one: four CPUs give 1, 2 and 4 readers, and six give the same, since 8 would
    // exceed them.
    for (unsigned readers = 1; readers <= cpus; readers *= 2)
      report(cat(entry, ".readers_", readers), throughput(path, readers));
  }
}

}  // namespace

// Any mode other than "scaling", the empty one included, measures single reads.
void run_bench(std::string_view mode) {
  load_module("/ramglance.ko");
  load_module("/null_entry.ko");
  if (mode == "scaling")
    measure_scaling();
  else
    measure_reads();
  print_line("bench: done");
}

}  // namespace guest
