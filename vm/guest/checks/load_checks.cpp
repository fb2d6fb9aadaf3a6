// Checks that the entries hold up under many readers at once.
#include "checks/load_checks.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace guest {

// Eight openers and one preader per entry start together on a latch. The preaders go on until the
// last opener has ended, so the opens run beside descriptors that stay open.
void many_readers_agree_and_leak_nothing() {
  constexpr int kThreadsPerEntry = 8;
  // A debug kernel, a hundred times slower, asks for fewer.
  const int reads_per_thread =
      std::stoi(kernel_parameter("ramglance.load_reads").value_or("20000"));
  const std::uint64_t unreclaimable_before = Meminfo::read().kib("SUnreclaim");
  const std::string spec_line = read_file(spec_report.path);

  std::atomic<bool> readers_done{false};
  std::atomic<long> reads{0};
  std::mutex failure_lock;
  std::string first_failure;
  // An exception that left a thread's function would end the whole program, so the threads hand it
  // over here; only the first message is kept.
  auto record = [&](const std::exception& error) {
    std::lock_guard lock(failure_lock);
    if (first_failure.empty()) first_failure = error.what();
  };
  auto expect_read = [&](const Report& report, std::string_view text) {
    parse_report(report, text);
    if (&report == &spec_report && text != spec_line)
      fail(cat("meminfo_spec read ", quoted(text), ", first ", quoted(spec_line)));
  };

  {
    // Each entry brings 8 openers and 1 preader: 4 entries would make 36 arrivals. A count above
    // the number of threads would leave them all waiting.
    std::latch start(static_cast<std::ptrdiff_t>(reports.size() * (kThreadsPerEntry + 1)));
    std::vector<std::jthread> openers, preaders;
    for (const Report& report : reports) {
      for (int t = 0; t < kThreadsPerEntry; ++t) {
        openers.emplace_back([&] {
          start.arrive_and_wait();
          try {
            for (int i = 0; i < reads_per_thread; ++i) {
              const auto text = read_once(report);
              if (!text) fail(cat(report.path, ": ", text.error()));
              expect_read(report, *text);
            }
            reads += reads_per_thread;
          } catch (const std::exception& error) {
            record(error);
          }
        });
      }
      preaders.emplace_back([&] {
        start.arrive_and_wait();
        try {
          const Fd fd = open_or_fail(report.path, O_RDONLY);
          long done = 0;
          while (!readers_done.load(std::memory_order_relaxed)) {
            expect_read(report, pread_text(fd, 128, 0));
            ++done;
          }
          reads += done;
        } catch (const std::exception& error) {
          record(error);
        }
      });
    }
    // Clearing joins the openers. Only then is the flag set that lets the preaders end, and the
    // end of the block joins those. Without the flag that join would not return.
    openers.clear();
    readers_done = true;
  }
  // The threads are joined by now, so no lock is needed.
  if (!first_failure.empty()) fail(first_failure);

  note(cat("count: reads ", reads.load()));
  const std::uint64_t unreclaimable_after = Meminfo::read().kib("SUnreclaim");
  note(cat("unreclaimable slab ", unreclaimable_before, " KiB before, ", unreclaimable_after,
           " KiB after"));
  if (kernel_parameter("ramglance.slab_check") == "off") return;
  // A leak of even one small object per open would be tens of MiB here;
  // the slack covers the kernel's own caches settling.
  constexpr std::uint64_t kSlackKib = 4096;
  // The slack is added to the first reading, not subtracted from the second, because slab that
  // shrank would wrap an unsigned difference. From 100000 KiB, 104096 passes and 104097 fails.
  if (unreclaimable_after > unreclaimable_before + kSlackKib)
    fail(cat("unreclaimable slab grew from ", unreclaimable_before, " to ", unreclaimable_after,
             " KiB over the reads"));
}

}  // namespace guest
