// The three live lines, for the page size this binary was built with.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "fake_kernel.hpp"

extern "C" {
#include "reports.h"
}

namespace {

// Installs chosen page counts in the fake kernel, runs the module's show routines through
// show_line and compares the printed text with lines worked out in KiB. Each test fills a fresh
// fake_kernel::Memory and hands it to set_memory before reading, because the routines draw on what
// is installed, not on the local struct. Counts go in as pages and come out as KiB, so
// expectations depend on the build's page size.
static_assert(PAGE_SHIFT == 12 || PAGE_SHIFT == 14 || PAGE_SHIFT == 16);
// The assertion above leaves 64 to shift 16 alone; without it any other shift would silently get
// that factor.
constexpr unsigned long kKibPerPage = PAGE_SHIFT == 12 ? 4 : PAGE_SHIFT == 14 ? 16 : 64;

std::string kib(unsigned long pages) { return std::to_string(pages * kKibPerPage); }

TEST(LiveReports, PrintExactLinesInKib) {
  struct Expected {
    int page_shift;
    const char* ramglance;
    const char* meminfo_sw;
    const char* meminfo_size;
  };
  // With 4 KiB pages, Fc is (5 + 15) * 4 = 80 and As is (30 + 70) * 4 = 400. The lines are written
  // out without kib(), so a wrong factor there cannot hide a wrong one in the module.
  constexpr Expected kByPageSize[] = {
      {12, "Fr:4000,Av:8000,Fc:80\n", "Sf:492,As:400\n", "7864320\n"},
      {14, "Fr:16000,Av:32000,Fc:320\n", "Sf:1968,As:1600\n", "31457280\n"},
      {16, "Fr:64000,Av:128000,Fc:1280\n", "Sf:7872,As:6400\n", "125829120\n"},
  };
  fake_kernel::Memory memory;
  memory.totalram = 1966080;
  memory.freeram = 1000;
  memory.available = 2000;
  memory.freeswap = 123;
  memory.node[NR_INACTIVE_ANON] = 30;
  memory.node[NR_ACTIVE_ANON] = 70;
  memory.node[NR_INACTIVE_FILE] = 5;
  memory.node[NR_ACTIVE_FILE] = 15;
  fake_kernel::set_memory(memory);

  for (const Expected& expected : kByPageSize) {
    if (expected.page_shift != PAGE_SHIFT) continue;
    EXPECT_EQ(show_line(ramglance_proc_show), expected.ramglance);
    EXPECT_EQ(show_line(meminfo_sw_proc_show), expected.meminfo_sw);
    EXPECT_EQ(show_line(meminfo_size_proc_show), expected.meminfo_size);
  }
}

// Each LRU field sums two node counters, each of which counts as 0 when it
// reads 0 or less.
TEST(LiveReports, SumNodeCountersClampingEachAtZero) {
  struct Case {
    long first, second;
    unsigned long pages;
  };
  // Clamping the sum instead of each counter would give 7 for {-3, 10}, not 10. The last row's
  // 2^41 pages do not fit in 32 bits.
  constexpr Case kCases[] = {
      {-3, 10, 10}, {10, -3, 10}, {-1, 5, 5}, {0, 0, 0},
      {-5, -7, 0},         {LONG_MIN, 1, 1}, {1, LONG_MIN, 1},
      {1L << 40, 1L << 40, 1UL << 41},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "counters " << c.first << ", " << c.second);
    fake_kernel::Memory memory;
    memory.node[NR_INACTIVE_FILE] = c.first;
    memory.node[NR_ACTIVE_FILE] = c.second;
    // The anonymous pair takes the values in the opposite order, so {-1, 5} puts the negative
    // count on the inactive file list but on the active anonymous one.
    memory.node[NR_INACTIVE_ANON] = c.second;
    memory.node[NR_ACTIVE_ANON] = c.first;
    fake_kernel::set_memory(memory);
    EXPECT_EQ(show_line(ramglance_proc_show), "Fr:0,Av:0,Fc:" + kib(c.pages) + "\n");
    EXPECT_EQ(show_line(meminfo_sw_proc_show), "Sf:0,As:" + kib(c.pages) + "\n");
  }
}

// All the counts set here differ, so a field fed from another's statistic prints a wrong number.
TEST(LiveReports, FieldsComeFromTheirOwnStatistic) {
  fake_kernel::Memory memory;
  memory.freeram = 1;
  memory.available = 2;
  memory.node[NR_INACTIVE_FILE] = 3;
  memory.freeswap = 5;
  memory.node[NR_INACTIVE_ANON] = 7;
  memory.totalram = 11;
  fake_kernel::set_memory(memory);
  EXPECT_EQ(show_line(ramglance_proc_show), "Fr:" + kib(1) + ",Av:" + kib(2) + ",Fc:" + kib(3) + "\n");
  EXPECT_EQ(show_line(meminfo_sw_proc_show), "Sf:" + kib(5) + ",As:" + kib(7) + "\n");
  EXPECT_EQ(show_line(meminfo_size_proc_show), kib(11) + "\n");
}

TEST(LiveReports, EveryReadTakesAFreshReading) {
  fake_kernel::Memory memory;
  memory.totalram = 100;
  fake_kernel::set_memory(memory);
  EXPECT_EQ(show_line(meminfo_size_proc_show), kib(100) + "\n");
  memory.totalram = 200;
  fake_kernel::set_memory(memory);
  EXPECT_EQ(show_line(meminfo_size_proc_show), kib(200) + "\n");
}

}  // namespace
