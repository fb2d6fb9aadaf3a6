// Polling allocates nothing. A binary of its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "ramglance/ramglance.hpp"
#include "test_support.hpp"

namespace {
// Counts every call to the replaced operator new, so that a test can compare the count before and
// after a hundred polls. Each test builds its reader, watch and burst first, which keeps the
// allocations of setting up out of the difference.
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Kept out of line: GCC, inlining a delete where the replaced new is called, would take its free
// for a mismatch with that new (-Wmismatched-new-delete at -Os).
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace ramglance {
namespace {

using namespace std::chrono_literals;

template <class Poll>
std::size_t allocations_of(Poll poll) {
  const std::size_t before = allocations;
  for (int i = 0; i < 100; ++i) poll();
  return allocations - before;
}

TEST(Allocation, ASnapshotAllocatesNothing) {
  for (const SourceChoice source : {SourceChoice::module, SourceChoice::meminfo}) {
    const auto reader = Reader::open(test::fixture("typical").string(), source);
    ASSERT_TRUE(reader);
    // Gathered in a flag and asserted after the count, so that a failed assertion's message is not
    // counted as the poll's.
    bool good = true;
    EXPECT_EQ(allocations_of([&] { good = good && reader->snapshot().has_value(); }), 0u);
    EXPECT_TRUE(good);
  }
}

// Polls back to back: time moves only as the burst sleeps.
class InstantClock : public BurstClock {
 public:
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline, const PressureWatch&) override {
    // Jumping to the deadline lets a hundred polls 1ms apart run without waiting.
    now_ = deadline;
    return true;
  }

 private:
  time_point now_{};
};

TEST(Allocation, ABurstsPollsAllocateNothing) {
  const auto reader = Reader::open(test::fixture("typical").string());
  ASSERT_TRUE(reader);
  test::FakePressureFile file;
  const auto watch = PressureWatch::open({Stall::some, 70ms, 1s}, file.fd(), "fake/memory");
  ASSERT_TRUE(watch);
  InstantClock clock;
  PressureBurst burst(*watch, *reader, 1ms, clock);
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  // The first reading is taken before counting starts; those counted must all come from
  // Source::poll.
  ASSERT_TRUE(burst.next());
  bool polled = true;
  EXPECT_EQ(allocations_of([&] {
              const auto reading = burst.next();
              polled = polled && reading && reading->source == Source::poll;
            }),
            0u);
  EXPECT_TRUE(polled);
}

TEST(Allocation, ReadingProcMeminfoAllocatesNothing) {
  bool good = true;
  EXPECT_EQ(allocations_of([&] { good = good && read_meminfo().has_value(); }), 0u);
  EXPECT_TRUE(good);
}

}  // namespace
}  // namespace ramglance
