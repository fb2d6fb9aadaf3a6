// The burst after a pressure event, on a clock of the test's own: its ticks, the ticks a late
// reading skips, the end of the window, and no read between bursts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace ramglance {
namespace {

using namespace std::chrono_literals;
using test::FakePressureFile;

// Time moves only when the burst sleeps or the test says so; the sleeps it asked for, from the
// start of the clock, are kept.
class TestClock : public BurstClock {
 public:
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline, const PressureWatch& watch) override {
    sleeps.push_back(deadline - start);
    now_ = std::max(now_, deadline);
    return watch.sleep_until({});  // at once: false if the watch is stopped
  }
  void advance(std::chrono::nanoseconds time) { now_ += time; }

  const time_point start = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  time_point now_ = start;
};

class PressureBurstTest : public testing::Test {
 protected:
  void SetUp() override {
    dir.copy_fixture("typical");
    auto opened = Reader::open(dir.str());
    ASSERT_TRUE(opened) << opened.error().message;
    reader.emplace(std::move(*opened));
    auto registered = PressureWatch::open({Stall::some, 70ms, 1s}, file.fd(), "fake/memory");
    ASSERT_TRUE(registered) << registered.error().message;
    watch.emplace(std::move(*registered));
  }

  // Fires the trigger and takes the event, which the fake file then forgets, as the kernel does.
  BurstReading event(PressureBurst& burst) {
    if (!file.fire()) return {Wake::timed_out};
    auto reading = burst.next(10s);
    file.quench();
    EXPECT_TRUE(reading) << reading.error().message;
    return reading.value_or(BurstReading{Wake::timed_out});
  }

  BurstReading poll(PressureBurst& burst) {
    auto reading = burst.next(0ms);
    EXPECT_TRUE(reading) << reading.error().message;
    return reading.value_or(BurstReading{Wake::timed_out});
  }

  test::TempDir dir;
  FakePressureFile file;
  TestClock clock;
  std::optional<Reader> reader;
  std::optional<PressureWatch> watch;
};

TEST_F(PressureBurstTest, PollsOnEveryTickOfTheWindowThenReadsNothingUntilTheNextEvent) {
  PressureBurst burst(*watch, *reader, 100ms, clock);
  const BurstReading first = event(burst);
  if (first.wake != Wake::pressure) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  EXPECT_EQ(first.source, Source::event);
  EXPECT_EQ(first.snapshot, test::typical);

  // Each poll reads afresh: the fixture's free RAM changes under the kept-open reader.
  for (int tick = 1; tick <= 9; ++tick) {
    dir.write("ramglance", "Fr:" + std::to_string(tick) + ",Av:3456789,Fc:2222222\n");
    const BurstReading polled = poll(burst);
    EXPECT_EQ(polled.wake, Wake::pressure);
    EXPECT_EQ(polled.source, Source::poll);
    EXPECT_EQ(polled.skipped, 0u);
    EXPECT_EQ(polled.snapshot.free, static_cast<Kib>(tick)) << "tick " << tick;
  }
  const std::vector<std::chrono::nanoseconds> ticks{100ms, 200ms, 300ms, 400ms, 500ms,
                                                    600ms, 700ms, 800ms, 900ms};
  EXPECT_EQ(clock.sleeps, ticks) << "a tick at the window's end would be the next window's";

  // The window is over: the wait for an event reads nothing, or it would fail on this line.
  dir.write("ramglance", "Fr:1\n");
  const BurstReading idle = poll(burst);
  EXPECT_EQ(idle.wake, Wake::timed_out);
  EXPECT_EQ(clock.sleeps.size(), ticks.size());

  dir.write("ramglance", "Fr:7,Av:8,Fc:9\n");
  clock.advance(5s);
  const BurstReading second = event(burst);
  EXPECT_EQ(second.source, Source::event);
  EXPECT_EQ(second.snapshot.free, 7u);
  EXPECT_EQ(poll(burst).source, Source::poll);
  EXPECT_EQ(clock.sleeps.back(), 6s) << "the ticks count from the new event, at 5.9 s";
}

TEST_F(PressureBurstTest, SkipsTheTicksALateReadingRanPast) {
  PressureBurst burst(*watch, *reader, 10ms, clock);
  if (event(burst).wake != Wake::pressure) GTEST_SKIP() << "no out-of-band data here";

  clock.advance(35ms);  // past the ticks at 10, 20 and 30 ms
  BurstReading late = poll(burst);
  EXPECT_EQ(late.skipped, 3u);
  EXPECT_EQ(clock.sleeps.back(), 40ms);
  clock.advance(10ms);  // exactly on the tick at 50 ms: not late
  EXPECT_EQ(poll(burst).skipped, 0u);
  EXPECT_EQ(clock.sleeps.back(), 50ms);
  clock.advance(10ms + 1ns);
  EXPECT_EQ(poll(burst).skipped, 1u);
  EXPECT_EQ(clock.sleeps.back(), 70ms);

  // Late past the window's last tick, at 990 ms: the ticks from 80 ms on, and no further, go
  // with the next event.
  clock.advance(3s);
  EXPECT_EQ(poll(burst).wake, Wake::timed_out);
  const BurstReading next = event(burst);
  EXPECT_EQ(next.source, Source::event);
  EXPECT_EQ(next.skipped, 92u);
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST_F(PressureBurstTest, TakesNoPollWithAnIntervalOutsideTheWindow) {
  for (const auto interval : {1s, 2s, 0s, -1s}) {
    PressureBurst burst(*watch, *reader, interval, clock);
    if (event(burst).wake != Wake::pressure) GTEST_SKIP() << "no out-of-band data here";
    EXPECT_EQ(poll(burst).wake, Wake::timed_out) << interval.count() << "s";
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(PressureBurstTest, StopsInTheSleepBeforeAPoll) {
  PressureBurst burst(*watch, *reader, 100ms, clock);
  if (event(burst).wake != Wake::pressure) GTEST_SKIP() << "no out-of-band data here";
  watch->stop();
  EXPECT_EQ(poll(burst).wake, Wake::stopped);
}

TEST_F(PressureBurstTest, PassesOnAPollsError) {
  PressureBurst burst(*watch, *reader, 100ms, clock);
  if (event(burst).wake != Wake::pressure) GTEST_SKIP() << "no out-of-band data here";
  dir.write("meminfo_sw", "Sf:1\n");
  const auto polled = burst.next();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code, Errc::malformed);
  EXPECT_EQ(polled.error().path, dir.str() + "/meminfo_sw");
}

// The steady clock's sleep, which stop() ends from another thread.
TEST(PressureWatchSleep, SleepsToTheDeadlineUnlessStopped) {
  FakePressureFile file;
  const auto watch = PressureWatch::open({Stall::some, 70ms, 1s}, file.fd(), "fake/memory");
  ASSERT_TRUE(watch) << watch.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_TRUE(watch->sleep_until(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);

  std::thread stopper([&, sleeper = ::gettid()] {
    EXPECT_TRUE(test::blocked_in_poll(sleeper)) << "the sleep never began";
    watch->stop();
  });
  EXPECT_FALSE(watch->sleep_until(std::chrono::steady_clock::now() + 1h));
  stopper.join();
}

}  // namespace
}  // namespace ramglance
