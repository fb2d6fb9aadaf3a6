// The marketed size and its cache.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.hpp"

extern "C" {
#include "reports.h"
}

namespace {

// Checks the rounding on its own through calc_total_ram, then the printed line, which comes from a
// cache filled by the first reading. Tests of the line therefore depend on when the module is
// reloaded: a size set later shows only after the cache is emptied.
constexpr unsigned long long kGiB = 1048576;  // KiB
constexpr unsigned long kKibPerPage = 1UL << (PAGE_SHIFT - 10);

TEST(CalcTotalRam, RoundsUpToWholeGibThenToTheNextStandardSize) {
  struct Case {
    unsigned long long usable_kib, marketed_kib;
  };
  // Sizes on a step stay, and one KiB more moves to the next. Past 32 GiB only the rounding to
  // whole GiB is left, so 32 GiB + 1 KiB gives 33 GiB.
  constexpr Case kCases[] = {
      {0, 4 * kGiB},
      {1, 4 * kGiB},
      {4 * kGiB, 4 * kGiB},
      {4 * kGiB + 1, 6 * kGiB},
      {6 * kGiB, 6 * kGiB},
      {6 * kGiB + 1, 8 * kGiB},
      {7 * kGiB + kGiB / 2, 8 * kGiB},
      {8 * kGiB, 8 * kGiB},
      {8 * kGiB + 1, 12 * kGiB},
      {12 * kGiB, 12 * kGiB},
      {12 * kGiB + 1, 16 * kGiB},
      {16 * kGiB, 16 * kGiB},
      {16 * kGiB + 1, 24 * kGiB},
      {24 * kGiB, 24 * kGiB},
      {24 * kGiB + 1, 32 * kGiB},
      {32 * kGiB, 32 * kGiB},
      {32 * kGiB + 1, 33 * kGiB},
      {40 * kGiB, 40 * kGiB},
      {40 * kGiB + 1, 41 * kGiB},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(calc_total_ram(c.usable_kib), c.marketed_kib) << "usable " << c.usable_kib << " KiB";
  }
}

// Leaves the cache alone, so TOTALRAM, in pages, counts only if no reading came before.
std::string first_spec_line(unsigned long totalram) {
  fake_kernel::Memory memory;
  memory.totalram = totalram;
  fake_kernel::set_memory(memory);
  return show_line(meminfo_specification_proc_show);
}

TEST(MeminfoSpec, PrintsTheMarketedSizeInKib) {
  struct Case {
    unsigned long totalram;
    const char* line;
  };
  const Case kCases[] = {
      {0, "MemTotal:       4194304 KB\n"},
      {8 * kGiB / kKibPerPage, "MemTotal:       8388608 KB\n"},
      {8 * kGiB / kKibPerPage + 1, "MemTotal:       12582912 KB\n"},
      {32 * kGiB / kKibPerPage + 1, "MemTotal:       34603008 KB\n"},
  };
  for (const Case& c : kCases) {
    // Without this, each later case would print the first one's 4194304.
    fake_kernel::reload_module();
    EXPECT_EQ(first_spec_line(c.totalram), c.line);
  }
}

TEST(MeminfoSpec, KeepsTheFirstValueWhileTotalRamChanges) {
  const std::string first = first_spec_line(8 * kGiB / kKibPerPage);
  EXPECT_EQ(first_spec_line(40 * kGiB / kKibPerPage), first);
  EXPECT_EQ(first_spec_line(0), first);
  // The later readings did not even ask for the memory size.
  EXPECT_EQ(fake_kernel::si_meminfo_calls, 1);
}

TEST(MeminfoSpec, RacingFirstReadersAllPrintTheSameLine) {
  fake_kernel::Memory memory;
  memory.totalram = 12 * kGiB / kKibPerPage;
  fake_kernel::set_memory(memory);

  constexpr int kReaders = 16;
  std::vector<std::string> lines(kReaders);
  // Holds the readers until all 16 have started, so that they meet the empty cache together.
  std::latch start(kReaders);
  std::vector<std::thread> readers;  // not jthread: libc++ 16 has it only as experimental
  for (std::string& line : lines) {
    // Each thread writes its own element of a vector that no longer grows, so the captured
    // reference stays valid.
    readers.emplace_back([&] {
      start.arrive_and_wait();
      line = show_line(meminfo_specification_proc_show);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const std::string& line : lines) EXPECT_EQ(line, "MemTotal:       12582912 KB\n");
}

}  // namespace
