// The module's report code, built for the host against the stand-in kernel with the PAGE_SHIFT
// of the build, fed any counter readings the kernel's types can hold: every line is its format
// with each counter's KiB (0 for a node counter read below zero), and the marketed size is the
// least of the capacity steps, or of the whole GiB above the last, that holds the total.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "fake_kernel.hpp"
#include "fuzz_support.hpp"

extern "C" {
#include "reports.h"
}

namespace {

constexpr unsigned long long kib_per_gib = 1ULL << 20;
constexpr unsigned kib_per_page = 1U << (PAGE_SHIFT - 10);
// A page count of a 64-bit address space: its KiB still fit 64 bits.
constexpr unsigned long most_pages = ~0UL >> PAGE_SHIFT;
// The RAM AArch64 can address, 52 bits: calc_total_ram counts GiB in 32 bits, which holds
// totals up to 4 EiB, and no more.
constexpr unsigned long most_ram_pages = 1UL << (52 - PAGE_SHIFT);
constexpr std::array<unsigned long long, 7> steps_gib{4, 6, 8, 12, 16, 24, 32};

std::string line_of(int (*show)(seq_file*, void*)) {
  seq_file file;
  fuzz::check(show(&file, nullptr) == 0 && file.printf_calls == 1,
              "a show routine returns 0 after one seq_printf");
  return file.text;
}

unsigned long long kib(unsigned long pages) { return pages * kib_per_page; }

unsigned long long node_kib(long pages) { return pages > 0 ? kib(pages) : 0; }

// A counter anywhere in its range up to MOST, the ends and zero made likely.
unsigned long pages(FuzzedDataProvider& input, unsigned long most = most_pages) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return 0;
    case 1:
      return most;
    default:
      return input.ConsumeIntegralInRange<unsigned long>(0, most);
  }
}

// A node counter: per-CPU drift can leave it below zero, by as much as it may hold.
long node_reading(FuzzedDataProvider& input) {
  const auto magnitude = static_cast<long>(pages(input) / 2);
  return input.ConsumeBool() ? -magnitude : magnitude;
}

void check_marketed(unsigned long long usable_kib, unsigned long long marketed_kib) {
  const std::string what = "marketed " + std::to_string(marketed_kib) + " KiB for a total of " +
                           std::to_string(usable_kib) + " KiB: ";
  fuzz::check(marketed_kib >= usable_kib, what + "less than the total");
  fuzz::check(marketed_kib % kib_per_gib == 0, what + "no whole GiB");
  const unsigned long long gib = marketed_kib / kib_per_gib;
  if (gib <= steps_gib.back()) {
    const auto step =
        static_cast<std::size_t>(std::ranges::find(steps_gib, gib) - steps_gib.begin());
    fuzz::check(step < steps_gib.size(), what + "no capacity step");
    fuzz::check(step == 0 || steps_gib[step - 1] * kib_per_gib < usable_kib,
                what + "a smaller step holds the total");
  } else {
    fuzz::check((gib - 1) * kib_per_gib < usable_kib, what + "a GiB less holds the total");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  fake_kernel::Memory memory;
  memory.totalram = pages(input, most_ram_pages);
  memory.freeram = pages(input);
  memory.freeswap = pages(input);
  // si_mem_available() clamps at 0 itself.
  memory.available = static_cast<long>(pages(input) / 2);
  for (long& reading : memory.node) reading = node_reading(input);
  fake_kernel::set_memory(memory);

  const auto& node = memory.node;
  fuzz::check(
      line_of(ramglance_proc_show) ==
          "Fr:" + std::to_string(kib(memory.freeram)) +
              ",Av:" + std::to_string(kib(memory.available)) + ",Fc:" +
              std::to_string(node_kib(node[NR_ACTIVE_FILE]) + node_kib(node[NR_INACTIVE_FILE])) +
              "\n",
      "/proc/ramglance");
  fuzz::check(
      line_of(meminfo_sw_proc_show) ==
          "Sf:" + std::to_string(kib(memory.freeswap)) + ",As:" +
              std::to_string(node_kib(node[NR_ACTIVE_ANON]) + node_kib(node[NR_INACTIVE_ANON])) +
              "\n",
      "/proc/meminfo_sw");
  fuzz::check(line_of(meminfo_size_proc_show) == std::to_string(kib(memory.totalram)) + "\n",
              "/proc/meminfo_size");

  // The cache keeps the first reading's size for the life of the process, as of the module.
  static const unsigned long long first_total_kib = kib(memory.totalram);
  const unsigned long long cached = calc_total_ram(first_total_kib);
  check_marketed(first_total_kib, cached);
  fuzz::check(line_of(meminfo_specification_proc_show) ==
                  "MemTotal:       " + std::to_string(cached) + " KB\n",
              "/proc/meminfo_spec");

  // The rounding itself at two totals: right at each, and never less at the larger.
  unsigned long long smaller = kib(memory.totalram), larger = kib(pages(input, most_ram_pages));
  if (smaller > larger) std::swap(smaller, larger);
  check_marketed(smaller, calc_total_ram(smaller));
  check_marketed(larger, calc_total_ram(larger));
  fuzz::check(calc_total_ram(smaller) <= calc_total_ram(larger), "the marketed size decreases");
  return 0;
}
