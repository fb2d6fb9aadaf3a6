// Memory pressure, as the kernel's pressure stall information (PSI) counts it: triggers, the
// pressure file, a watch that wakes on a trigger to take a reader's snapshot, and the burst of
// polls after each event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ramglance/error.hpp"
#include "ramglance/reports.hpp"
#include "ramglance/scoped_fd.hpp"

namespace ramglance {

// some: at least one task stalled on memory; full: every non-idle task at once.
enum class Stall : std::uint8_t { some, full };
// "some" or "full", as the pressure file and a trigger write it.
constexpr std::string_view stall_name(Stall stall) {
  return stall == Stall::some ? "some" : "full";
}

// A PSI trigger: an event once the stall adds up to THRESHOLD within a WINDOW, at most one event
// a window.
struct PressureTrigger {
  Stall stall = Stall::some;
  std::chrono::microseconds threshold{0};
  std::chrono::microseconds window{0};
  friend bool operator==(const PressureTrigger&, const PressureTrigger&) = default;
};

// "some:150ms/1s": the stall, ':', the threshold, '/', the window, each time a whole number above
// 0 with its unit, us, ms or s. The threshold may not exceed the window, and both must fit the
// kernel's 32-bit count of microseconds. Which windows a kernel takes is its own rule: the watch
// finds out.
Result<PressureTrigger> parse_pressure_trigger(std::string_view text);
// The same form back, each time in the largest unit that keeps it whole: "some:150ms/1s".
std::string trigger_text(const PressureTrigger& trigger);
// One time of a trigger on its own, "10ms", parsed and written back the same way.
Result<std::chrono::microseconds> parse_pressure_time(std::string_view text);
std::string pressure_time_text(std::chrono::microseconds time);

// One line of a pressure file: the share of time stalled over the last 10, 60 and 300 seconds,
// in hundredths of a percent (1234 is 12.34 %), and the whole time stalled since boot.
struct StallFigures {
  std::uint64_t avg10;
  std::uint64_t avg60;
  std::uint64_t avg300;
  std::uint64_t total_us;
  friend bool operator==(const StallFigures&, const StallFigures&) = default;
};

struct Pressure {
  StallFigures some;
  StallFigures full;
  const StallFigures& of(Stall stall) const { return stall == Stall::some ? some : full; }
  friend bool operator==(const Pressure&, const Pressure&) = default;
};

// Strict, as the module's parsers are: "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", then
// the same line for full.
Result<Pressure> parse_pressure(std::string_view text);
// Opens, reads, closes and parses PROC_DIR/pressure/memory.
Result<Pressure> read_memory_pressure(std::string_view proc_dir = "/proc");

// PROC_DIR/pressure/memory kept open, as Reader keeps the entries: each read is one pread at
// offset 0, which runs the kernel's report afresh, so the polls after an event open and close
// nothing.
class PressureFile {
 public:
  // Errc::unreadable when it cannot be opened or is no regular file.
  static Result<PressureFile> open(std::string_view proc_dir = "/proc");

  PressureFile(PressureFile&& other) noexcept;
  PressureFile& operator=(PressureFile&& other) noexcept;
  ~PressureFile();

  Result<Pressure> read() const;

 private:
  PressureFile(std::string path, ScopedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  ScopedFd fd_;
};

enum class Wake : std::uint8_t { pressure, timed_out, stopped };

struct PressureEvent {
  Wake wake;
  Snapshot snapshot{};  // with Wake::pressure, the reader's snapshot taken as poll() returned
};

// A trigger registered on a pressure file, which poll() reports with POLLPRI; the trigger lasts
// as long as the watch. One thread waits; any thread may stop it.
class PressureWatch {
 public:
  // Opens PATH for writing and registers TRIGGER. Errc::no_psi when the kernel keeps no PSI
  // there: PATH missing from proc (a kernel without PSI, or booted with psi=0) or from a cgroup
  // (no PSI, or cgroup_disable=pressure, which the message tells apart), the kernel has PSI off,
  // or PATH is on neither proc nor cgroup2, where writing the trigger would overwrite a file. A
  // PATH missing anywhere else is Errc::unreadable. Errc::trigger_refused when the kernel refuses
  // the trigger, as for a window out of its range, or one that is no multiple of 2 s without
  // CAP_SYS_RESOURCE (the message says whether this process lacks it).
  static Result<PressureWatch> open(const PressureTrigger& trigger,
                                    std::string_view path = "/proc/pressure/memory");
  // The same on a pressure file open for writing, which the watch duplicates; PATH names it in
  // messages. The kernel judges the privilege of whoever opened it, so a privileged helper may
  // open the file and hand it on.
  static Result<PressureWatch> open(const PressureTrigger& trigger, int fd, std::string_view path);

  PressureWatch(PressureWatch&& other) noexcept;
  PressureWatch& operator=(PressureWatch&& other) noexcept;
  ~PressureWatch();

  // Waits for the next event and takes READER's snapshot at once; or waits TIMEOUT at most
  // (negative: without limit), or until stop(). Errc::unreadable, naming the flag, when the file
  // reports POLLERR (the trigger is gone) or hangs up.
  Result<PressureEvent> wait(const Reader& reader, std::chrono::milliseconds timeout) const;
  // Ends the wait in progress, from any thread, and every later one: they return Wake::stopped.
  void stop() const noexcept;
  // Sleeps until DEADLINE unless stop() ends the sleep, or has already: false then.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) const;

  const PressureTrigger& trigger() const { return trigger_; }
  const std::string& path() const { return path_; }

 private:
  PressureWatch(const PressureTrigger& trigger, std::string_view path)
      : trigger_(trigger), path_(path) {}
  // PRIVILEGED: whether FD's opener had CAP_SYS_RESOURCE, if known, for the refusal's reason.
  static Result<PressureWatch> registered(const PressureTrigger& trigger, int fd,
                                          std::string_view path, std::optional<bool> privileged);

  PressureTrigger trigger_;
  std::string path_;
  ScopedFd pressure_fd_;
  ScopedFd stop_fd_;  // an eventfd, readable once stop() has been called
};

// What a memory service does after a pressure event. A trigger fires at most once a window, so
// for the rest of the window the service re-reads memory on a timer of its own; then it waits for
// the next event, reading nothing meanwhile.

enum class Source : std::uint8_t { event, poll };

struct BurstReading {
  Wake wake;  // pressure with a snapshot; timed_out or stopped without one, as from wait()
  Source source = Source::event;
  // The polls left out since the reading before, because it (or what its caller did with it) ran
  // past their ticks: the burst keeps to its ticks instead of falling behind them. An event's
  // counts those at the end of the burst before it; a reading without a snapshot counts none.
  std::uint64_t skipped = 0;
  Snapshot snapshot{};
};

// The time a burst keeps: the steady clock, and a sleep that stop() ends. A test may derive a
// clock of its own, to run a burst's schedule without sleeping.
class BurstClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~BurstClock() = default;
  virtual time_point now();
  // Sleeps until DEADLINE unless WATCH is stopped first: false then.
  virtual bool sleep_until(time_point deadline, const PressureWatch& watch);
};

// The steady clock, shared: it keeps no state.
BurstClock& steady_burst_clock();

// Takes READER's snapshot at each event of WATCH, then every INTERVAL from the event until the
// trigger's window ends (none at all with an interval of 0 or less, or no shorter than the
// window), then waits for the next event. Its polls cost what a snapshot costs and a sleep: no
// open, close or allocation. WATCH, READER and CLOCK must outlive it; one thread calls next().
class PressureBurst {
 public:
  PressureBurst(const PressureWatch& watch, const Reader& reader, std::chrono::nanoseconds interval,
                BurstClock& clock = steady_burst_clock())
      : watch_(&watch), reader_(&reader), clock_(&clock), interval_(interval) {}

  // The event's snapshot, then a poll's at each tick left in its window, then the next event's.
  // Only the wait for an event heeds TIMEOUT (negative: without limit), as wait() does; stop()
  // ends it, or the sleep before a poll, with Wake::stopped.
  Result<BurstReading> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  BurstClock::time_point tick_time(std::uint64_t tick) const {
    return event_time_ + static_cast<std::int64_t>(tick) * interval_;
  }
  BurstReading reading(Source source, const Snapshot& snapshot);

  const PressureWatch* watch_;
  const Reader* reader_;
  BurstClock* clock_;
  std::chrono::nanoseconds interval_;
  BurstClock::time_point event_time_{};
  std::uint64_t last_tick_ = 0;  // of the event's window: ticks 1 to last_tick_ fall within it
  std::uint64_t next_tick_ = 0;  // the poll due next; 0 once the window has no more
  std::uint64_t skipped_ = 0;    // since the last reading
};

}  // namespace ramglance
