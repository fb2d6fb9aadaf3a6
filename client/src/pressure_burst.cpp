// The burst of polls after a pressure event, and the sleep between them.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "ramglance/ramglance.hpp"

namespace ramglance {

bool PressureWatch::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec timeout{.tv_sec = static_cast<time_t>(seconds.count()),
                           .tv_nsec = static_cast<long>((left - seconds).count())};
    pollfd stop{stop_fd_.get(), POLLIN, 0};
    const int ready = ::ppoll(&stop, 1, &timeout, nullptr);
    if (ready > 0) return false;
    // Failing otherwise, ppoll has nothing to wait on: the poll after it comes early, not never.
    if (ready == 0 || errno != EINTR) return true;
  }
}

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
