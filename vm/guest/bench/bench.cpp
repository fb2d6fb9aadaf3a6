#include "bench/bench.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_instruments.hpp"
#include "checks/pressure_checks.hpp"
#include "protocol.hpp"
#include "ramglance/ramglance.hpp"
#include "tap.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace guest {
namespace {

namespace bench = protocol::bench;
namespace figure = protocol::bench::figure;
using Clock = std::chrono::steady_clock;

// Big enough for the whole of /proc/meminfo in one read.
thread_local char buffer[8192];

void open_read_close(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(cat("open ", path));
  if (read(fd, buffer, sizeof buffer) <= 0) fail_errno(cat("read ", path));
  close(fd);
}

std::string_view pread_at_zero(int fd) {
  const ssize_t size = pread(fd, buffer, sizeof buffer, 0);
  if (size <= 0) fail_errno("pread");
  return {buffer, static_cast<std::size_t>(size)};
}

void report(std::string_view name, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", value);
  print_line(cat(bench::line_prefix, name, ' ', number));
}

// Under -icount shift=0 the guest clock advances one nanosecond per
// instruction executed, so elapsed nanoseconds count instructions. The
// warm-up fills caches and, for meminfo_spec, the module's own.
template <class Operation>
double report_instructions(std::string_view name, Operation operation) {
  constexpr int warm_up = 200;
  constexpr int calls = 4000;
  for (int i = 0; i < warm_up; ++i) operation();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) operation();
  const double nanoseconds = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  report(name, nanoseconds / calls);
  return nanoseconds / calls;
}

// What a pressure watch does once a trigger has fired: poll returns with
// POLLPRI, the watch takes the snapshot. The poll alone, on the same two
// descriptors, is taken away from the wait.
void measure_pressure_event(const ramglance::Reader& reader, const FiredFile& fired) {
  const auto watch = fired.watch(pressure_trigger);
  fired.fire();
  const double wait = report_instructions(figure::wait_fired, [&] {
    const auto event = watch.wait(reader, std::chrono::milliseconds(-1));
    if (!event || event->wake != ramglance::Wake::pressure) fail("no event from /dev/ptmx");
  });
  const Fd stop(eventfd(0, EFD_CLOEXEC));
  std::array<pollfd, 2> fds{{{fired.fd(), POLLPRI, 0}, {stop.get(), POLLIN, 0}}};
  const double poll_alone = report_instructions(figure::poll_fired, [&] {
    if (poll(fds.data(), fds.size(), -1) != 1) fail_errno("poll");
  });
  report(figure::event_to_snapshot, wait - poll_alone);
}

// This thread's CPU time, user and kernel, in nanoseconds: under -icount
// shift=0 the instructions it ran. Unlike the guest clock it stands still
// while the thread sleeps, which the clock skips at once (sleep=off).
double thread_instructions() {
  timespec time;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time) != 0) fail_errno("CLOCK_THREAD_CPUTIME_ID");
  return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_nsec);
}

// A memory service's burst after an event, as a low-memory killer runs it:
// a 1 s window, a read at the event and every 10 ms after it to the
// window's end. The client's PressureBurst, from the module's entries and
// from /proc/meminfo, against the same loop reading /proc/meminfo by a
// kept-open pread and its parse. The stand-in file
// stays fired, so each burst's event comes as the one before ends.
constexpr ramglance::PressureTrigger burst_trigger{
    ramglance::Stall::some, std::chrono::milliseconds(70), std::chrono::seconds(1)};
constexpr auto burst_interval = std::chrono::milliseconds(10);
constexpr int polls_a_burst = static_cast<int>(burst_trigger.window / burst_interval) - 1;
constexpr int bursts = 5;

// The instructions of BURSTS bursts, and the reads of one more.
template <class Burst>
void report_burst(std::string_view name, Burst run_bursts) {
  const double start = thread_instructions();
  run_bursts(bursts);
  report(figure::burst_instructions(name), (thread_instructions() - start) / bursts);
  report(figure::burst_reads(name), static_cast<double>(read_calls([&] { run_bursts(1); })));
}

void measure_pressure_burst(const ramglance::Reader& reader,
                            const ramglance::Reader& meminfo_reader, const FiredFile& fired) {
  const auto watch = fired.watch(burst_trigger);
  for (const auto& [name, source] : {std::pair{figure::client_burst, &reader},
                                     {figure::client_meminfo_burst, &meminfo_reader}}) {
    ramglance::PressureBurst burst(watch, *source, burst_interval);
    const auto next = [&](std::chrono::milliseconds timeout) {
      auto reading = burst.next(timeout);
      if (!reading) fail(reading.error().message);
      return *reading;
    };
    fired.fire();
    report_burst(name, [&](int count) {
      for (int polls = 0; polls < count * polls_a_burst;) {
        const ramglance::BurstReading reading = next(std::chrono::milliseconds(-1));
        if (reading.skipped != 0) fail(cat("a burst skipped ", reading.skipped, " polls"));
        polls += reading.source == ramglance::Source::poll;
      }
    });
    // Between events: the last burst is over, and nothing fires for 3 s.
    fired.quench();
    if (source != &reader) continue;
    const std::uint64_t idle_reads = read_calls([&] {
      if (next(std::chrono::seconds(3)).wake != ramglance::Wake::timed_out)
        fail("an event with nothing fired");
    });
    report(figure::idle_reads, static_cast<double>(idle_reads));
  }

  const Fd meminfo = open_or_fail("/proc/meminfo", O_RDONLY);
  const Fd stop(eventfd(0, EFD_CLOEXEC));
  std::array<pollfd, 2> fds{{{fired.fd(), POLLPRI, 0}, {stop.get(), POLLIN, 0}}};
  const auto read_meminfo = [&] {
    if (!ramglance::parse_meminfo(pread_at_zero(meminfo.get()))) fail("parsing /proc/meminfo");
  };
  fired.fire();
  report_burst(figure::meminfo_burst, [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (poll(fds.data(), fds.size(), -1) != 1) fail_errno("poll");
      read_meminfo();
      const auto event = Clock::now();
      for (int tick = 1; tick <= polls_a_burst; ++tick) {
        if (!watch.sleep_until(event + tick * burst_interval)) fail("stopped");
        read_meminfo();
      }
    }
  });

  // The sleep before each poll, on its own: the system call, its timer,
  // and switching away and back.
  constexpr int sleeps = 100;
  const double start = thread_instructions();
  for (int i = 0; i < sleeps; ++i) watch.sleep_until(Clock::now() + burst_interval);
  report(figure::burst_sleep, (thread_instructions() - start) / sleeps);
}

void measure_reads() {
  for (const protocol::bench::FileReads& entry : figure::entries) {
    const std::string path = cat("/proc/", entry.file);
    report_instructions(entry.open_read_close, [&] { open_read_close(path.c_str()); });
    const Fd fd = open_or_fail(path, O_RDONLY);
    report_instructions(entry.pread, [&] { pread_at_zero(fd.get()); });
  }
  report_instructions(figure::version_read, [] { open_read_close("/proc/version"); });

  // /proc/meminfo as users read it today, and at its cheapest: kept open
  // and read again with pread, as the client reads the module's entries.
  report_instructions(figure::meminfo.open_read_close, [] { open_read_close("/proc/meminfo"); });
  const Fd meminfo = open_or_fail("/proc/meminfo", O_RDONLY);
  report_instructions(figure::meminfo.pread, [&] { pread_at_zero(meminfo.get()); });
  report_instructions(figure::meminfo_parsed, [] {
    if (!ramglance::read_meminfo()) fail("reading /proc/meminfo failed");
  });
  report_instructions(figure::meminfo_pread_parsed, [&] {
    if (!ramglance::parse_meminfo(pread_at_zero(meminfo.get()))) fail("parsing /proc/meminfo");
  });

  report_instructions(figure::sysinfo_call, [] {
    struct sysinfo info;
    if (sysinfo(&info) != 0) fail_errno("sysinfo");
  });
  auto reader = ramglance::Reader::open();
  if (!reader) fail(reader.error().message);
  report_instructions(figure::snapshot, [&] {
    if (!reader->snapshot()) fail("snapshot failed");
  });
  auto meminfo_reader = ramglance::Reader::open("/proc", ramglance::SourceChoice::meminfo);
  if (!meminfo_reader) fail(meminfo_reader.error().message);
  report_instructions(figure::meminfo_snapshot, [&] {
    if (!meminfo_reader->snapshot()) fail("snapshot of /proc/meminfo failed");
  });
  // The marketed size never changes once read, so a poller may keep it.
  report_instructions(figure::live_values, [&] {
    if (!reader->read_ramglance() || !reader->read_meminfo_sw() || !reader->read_meminfo_size())
      fail("reading the live entries failed");
  });

  const FiredFile fired;
  measure_pressure_event(*reader, fired);
  measure_pressure_burst(*reader, *meminfo_reader, fired);

  // The parsing alone, of text read once: what user space adds to a read.
  const std::string meminfo_text = read_file("/proc/meminfo");
  report_instructions(figure::meminfo_parse, [&] {
    if (!ramglance::parse_meminfo(meminfo_text)) fail("parsing /proc/meminfo failed");
  });
  const std::string lines[] = {read_file("/proc/ramglance"), read_file("/proc/meminfo_sw"),
                               read_file("/proc/meminfo_size"), read_file("/proc/meminfo_spec")};
  report_instructions(figure::client_parse, [&] {
    if (!ramglance::parse_ramglance(lines[0]) || !ramglance::parse_meminfo_sw(lines[1]) ||
        !ramglance::parse_meminfo_size(lines[2]) || !ramglance::parse_meminfo_spec(lines[3]))
      fail("parsing the entries failed");
  });
}

// The ram disks the kernel was booted with (brd.rd_nr=).
unsigned ram_disks() {
  DIR* dir = opendir("/sys/block");
  if (!dir) fail_errno("opendir /sys/block");
  unsigned count = 0;
  while (const dirent* entry = readdir(dir))
    count += std::string_view(entry->d_name).starts_with("ram");
  closedir(dir);
  return count;
}

// si_meminfo walks every block device for its buffer count: what that walk
// adds to the reads that make it, and to /proc/meminfo's.
void measure_block_devices() {
  const unsigned disks = ram_disks();
  for (const protocol::bench::FileReads& file : figure::block_device_files) {
    const Fd fd = open_or_fail(cat("/proc/", file.file), O_RDONLY);
    report_instructions(figure::with_ram_disks(disks, file.pread),
                        [&] { pread_at_zero(fd.get()); });
  }
}

// What one reader thread does over and over; made on the reader's thread,
// so that each has descriptors of its own.
using ReadOnce = std::function<void()>;
struct ScalingCase {
  std::string name;
  std::function<ReadOnce()> make_reader;
};

// Reads per second of `readers` threads, one pinned to each of the first
// vCPUs, until told to stop.
double reads_per_second(const ScalingCase& scaling_case, unsigned readers) {
  constexpr auto stretch = std::chrono::milliseconds(300);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::latch start(readers + 1);
  std::vector<std::jthread> threads;
  for (unsigned cpu = 0; cpu < readers; ++cpu) {
    threads.emplace_back([&, cpu] {
      pin_to_cpu(cpu);
      const ReadOnce read_once = scaling_case.make_reader();
      start.arrive_and_wait();
      long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        read_once();
        ++done;
      }
      reads += done;
    });
  }
  start.arrive_and_wait();
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(stretch);
  stop = true;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  threads.clear();
  return static_cast<double>(reads) / seconds;
}

std::vector<ScalingCase> scaling_cases() {
  std::vector<ScalingCase> cases;
  for (const protocol::bench::FileReads& file : figure::scaled_files) {
    const std::string path = cat("/proc/", file.file);
    cases.push_back({std::string(file.open_read_close),
                     [path]() -> ReadOnce { return [path] { open_read_close(path.c_str()); }; }});
    cases.push_back({std::string(file.pread), [path]() -> ReadOnce {
                       auto fd = std::make_shared<Fd>(open_or_fail(path, O_RDONLY));
                       return [fd] { pread_at_zero(fd->get()); };
                     }});
  }
  // Controls: the cheapest system call, which shares nothing between
  // readers, and a loop without any, which shows how far TCG itself scales.
  cases.push_back(
      {std::string(figure::getppid_call), []() -> ReadOnce { return [] { getppid(); }; }});
  cases.push_back({std::string(figure::user_loop), []() -> ReadOnce {
                     return [] {
                       for (int i = 0; i < 2000; ++i) asm volatile("" ::: "memory");
                     };
                   }});
  return cases;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void measure_scaling() {
  // Rounds go through every case in turn, so that a slow moment of the host
  // falls on one round of a few cases, and the median of each drops it.
  constexpr int rounds = 5;
  const std::vector<ScalingCase> cases = scaling_cases();
  const unsigned cpus = online_cpus();
  std::map<std::string, std::vector<double>> samples;
  for (int round = 0; round < rounds; ++round)
    for (const ScalingCase& scaling_case : cases)
      for (unsigned readers = 1; readers <= cpus; readers *= 2)
        samples[figure::with_readers(scaling_case.name, readers)].push_back(
            reads_per_second(scaling_case, readers));
  for (const auto& [name, values] : samples) report(name, median(values));
}

}  // namespace

void run_bench(std::string_view suite) {
  load_module("/ramglance.ko");
  load_module("/null_entry.ko");
  print_line(bench::start);
  if (suite == bench::suite::scaling)
    measure_scaling();
  else if (suite == bench::suite::reads)
    measure_reads();
  else if (suite == bench::suite::block_devices)
    measure_block_devices();
  else
    fail(cat("no benchmark named ", quoted(suite.substr(bench::suite_prefix.size()))));
  print_line(bench::done);
}

}  // namespace guest
