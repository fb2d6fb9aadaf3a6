// The burst of polls after a pressure event, and the clock it keeps.
#include <algorithm>

#include "ramglance/pressure.hpp"

namespace ramglance {

BurstClock::time_point BurstClock::now() { return std::chrono::steady_clock::now(); }

bool BurstClock::sleep_until(time_point deadline, const PressureWatch& watch) {
  return watch.sleep_until(deadline);
}

BurstClock& steady_burst_clock() {
  static BurstClock clock;
  return clock;
}

BurstReading PressureBurst::reading(Source source, const Snapshot& snapshot) {
  return {Wake::pressure, source, std::exchange(skipped_, 0), snapshot};
}

Result<BurstReading> PressureBurst::next(std::chrono::milliseconds timeout) {
  if (next_tick_ != 0) {
    // A reading that ran past the tick due skips to the first tick still ahead.
    std::uint64_t due = next_tick_;
    if (const auto now = clock_->now(); now > tick_time(due)) {
      due = static_cast<std::uint64_t>((now - event_time_) / interval_) + 1;
    }
    skipped_ += std::min(due, last_tick_ + 1) - next_tick_;
    if (due <= last_tick_) {
      if (!clock_->sleep_until(tick_time(due), *watch_)) return BurstReading{Wake::stopped};
      const auto snapshot = reader_->snapshot();
      if (!snapshot) return std::unexpected(snapshot.error());
      next_tick_ = due + 1;
      return reading(Source::poll, *snapshot);
    }
    next_tick_ = 0;
  }
  const auto event = watch_->wait(*reader_, timeout);
  if (!event) return std::unexpected(event.error());
  if (event->wake != Wake::pressure) return BurstReading{event->wake};
  event_time_ = clock_->now();
  // The ticks strictly inside the window: none with an interval of 0 or less.
  const auto window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(watch_->trigger().window);
  last_tick_ = interval_ > interval_.zero()
                   ? static_cast<std::uint64_t>((window - std::chrono::nanoseconds(1)) / interval_)
                   : 0;
  next_tick_ = last_tick_ > 0 ? 1 : 0;
  return reading(Source::event, event->snapshot);
}

}  // namespace ramglance
