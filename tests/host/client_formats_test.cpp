// The module's lines, printed by the report code itself, through the client's parsers: the two
// sides' formats cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_kernel.hpp"
#include "ramglance/ramglance.hpp"

extern "C" {
#include "reports.h"
}

namespace {

constexpr unsigned long long kKibPerPage = 1ULL << (PAGE_SHIFT - 10);

// Counters at zero, small, and at the most whose KiB still fit 64 bits, where every number has
// its most digits.
TEST(ClientFormats, ClientParsesEveryLineTheModulePrints) {
  constexpr unsigned long kMost = ~0UL >> PAGE_SHIFT;
  for (const unsigned long pages : {0UL, 1UL, 123456UL, kMost}) {
    SCOPED_TRACE(testing::Message() << pages << " pages");
    fake_kernel::Memory memory;
    // The RAM AArch64 can address, 52 bits, which the marketed size is worked out for.
    memory.totalram = std::min(pages, 1UL << (52 - PAGE_SHIFT));
    memory.freeram = pages;
    memory.freeswap = pages;
    memory.available = static_cast<long>(pages / 2);
    // Each sum of two node counters stays within 64 bits of KiB.
    memory.node[NR_ACTIVE_FILE] = static_cast<long>(pages / 2);
    memory.node[NR_INACTIVE_FILE] = static_cast<long>(pages / 3);
    memory.node[NR_ACTIVE_ANON] = static_cast<long>(pages / 4);
    memory.node[NR_INACTIVE_ANON] = static_cast<long>(pages / 5);
    fake_kernel::set_memory(memory);
    const auto kib = [](unsigned long long n) { return n * kKibPerPage; };

    const auto report = ramglance::parse_ramglance(show_line(ramglance_proc_show));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->free, kib(pages));
    EXPECT_EQ(report->available, kib(pages / 2));
    EXPECT_EQ(report->file_lru, kib(pages / 2) + kib(pages / 3));

    const auto swap = ramglance::parse_meminfo_sw(show_line(meminfo_sw_proc_show));
    ASSERT_TRUE(swap) << swap.error().message;
    EXPECT_EQ(swap->swap_free, kib(pages));
    EXPECT_EQ(swap->anon_lru, kib(pages / 4) + kib(pages / 5));

    const auto usable = ramglance::parse_meminfo_size(show_line(meminfo_size_proc_show));
    ASSERT_TRUE(usable) << usable.error().message;
    EXPECT_EQ(*usable, kib(memory.totalram));

    // The marketed size is the first reading's while the module stays loaded, a size the
    // rounding keeps as it is.
    const auto marketed = ramglance::parse_meminfo_spec(show_line(meminfo_specification_proc_show));
    ASSERT_TRUE(marketed) << marketed.error().message;
    EXPECT_EQ(calc_total_ram(*marketed), *marketed);
  }
}

}  // namespace
