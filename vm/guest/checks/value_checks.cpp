// Checks of the numbers against the kernel's own account in /proc/meminfo,
// and of how they follow memory as it moves.
#include <fcntl.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "checks/checks.hpp"
#include "ramglance/ramglance.hpp"
#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_load.hpp"
#include "workload/multi_gen_lru.hpp"
#include "workload/system.hpp"
#include "workload/zram_swap.hpp"

namespace guest {

namespace {

// The field of a line read between two readings of /proc/meminfo, checked
// against them with the rest of the line.
std::uint64_t expect_follows_meminfo(const Field& field) {
  return expect_line_follows_meminfo(field.report).at(field.index);
}

// Every live line against /proc/meminfo read around it, all mismatches told.
void expect_every_line_follows_meminfo() {
  std::string mismatches;
  for (const Report* report : {&ramglance_report, &swap_report, &size_report}) {
    try {
      expect_line_follows_meminfo(*report);
    } catch (const std::exception& error) {
      mismatches += cat(mismatches.empty() ? "" : "\n", error.what());
    }
  }
  if (!mismatches.empty()) fail(mismatches);
}

}  // namespace

// All CPUs are released at once onto a module whose marketed size has not
// been read yet, so they race to fill its cache.
void first_readers_agree() {
  const unsigned cpus = online_cpus();
  if (cpus < 2) fail(cat("needs two CPUs or more, has ", cpus));
  std::vector<std::string> lines(cpus);
  std::vector<std::string> errors(cpus);
  std::barrier start(static_cast<std::ptrdiff_t>(cpus));
  {
    std::vector<std::jthread> readers;
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
      readers.emplace_back([&, cpu] {
        try {
          pin_to_cpu(cpu);
        } catch (const std::exception& error) {
          errors[cpu] = error.what();
        }
        start.arrive_and_wait();
        if (!errors[cpu].empty()) return;
        try {
          lines[cpu] = read_file(spec_report.path);
        } catch (const std::exception& error) {
          errors[cpu] = error.what();
        }
      });
    }
  }

  std::set<std::uint64_t> values;
  std::string seen;
  for (unsigned cpu = 0; cpu < cpus; ++cpu) {
    if (!errors[cpu].empty()) fail(cat("CPU ", cpu, ": ", errors[cpu]));
    const std::uint64_t value = parse_report(spec_report, lines[cpu]).at(0);
    values.insert(value);
    seen += cat("\nCPU ", cpu, " read ", value);
  }
  if (values.size() != 1 || *values.begin() == 0)
    fail(cat("racing first readers disagree or read 0:", seen));
  note(cat(cpus, " readers on ", cpus, " CPUs all read ", *values.begin(), " KB"));
}

// With nothing swapped out, free swap equals the whole of it; paging some
// memory out tells the two apart.
void swap_shows_in_sf() {
  constexpr std::uint64_t paged_out_kib = 16 * kib_per_mib;
  expect_equal("Sf with no swap on", 0u, read_field(swap_free_field));
  swap_on_zram();
  const std::uint64_t swap_total = Meminfo::read().kib("SwapTotal");
  if (expect_follows_meminfo(swap_free_field) == 0) fail("Sf is 0 with a swap device on");

  TouchedAnonymousMemory swapped(paged_out_kib * 1024);
  swapped.page_out();
  const std::uint64_t swap_free = expect_follows_meminfo(swap_free_field);
  if (swap_free + paged_out_kib * 3 / 4 > swap_total)
    fail(cat("SwapFree is still ", swap_free, " kB of ", swap_total, " kB after paging ",
             paged_out_kib, " kB out"));
  note(
      cat("Sf is ", swap_free, " kB of ", swap_total, " kB with ", paged_out_kib, " kB paged out"));
}

void anonymous_memory_shows_in_as() {
  constexpr std::uint64_t touched_kib = 64 * kib_per_mib;
  const std::uint64_t before = read_field(anon_field);
  TouchedAnonymousMemory touched(touched_kib * 1024);
  expect_rise(anon_field.label, before, read_field(anon_field), touched_kib,
              "touching 64 MiB of anonymous memory");
}

// The last close of a block device drops its page cache, so the device
// stays open until Fc has been read.
void file_cache_shows_in_fc() {
  const std::uint64_t before = read_field(file_field);
  const Fd disk = open_or_fail(scratch_disk, O_RDONLY);
  expect_equal(cat("bytes read from ", scratch_disk), scratch_disk_bytes, read_block_device(disk));
  expect_rise(file_field.label, before, read_field(file_field), scratch_disk_bytes >> 10,
              cat("reading the 64 MiB disk ", scratch_disk));
}

void values_match_meminfo() {
  note(cat("shaped: ", shaped_memory().summary()));
  expect_every_line_follows_meminfo();
}

// Turning the multi-gen LRU off moves every page to the classic lists, as
// its generation counts as active or not; turning it on moves them back.
// The lists stay apart through both, and so every value must stay exact.
void values_follow_lru_switches() {
  shaped_memory();
  for (const bool on : {false, true}) {
    write_file(lru_gen_enabled, on ? "y" : "n");
    if (multi_gen_lru_enabled() != on)
      fail(cat("writing ", on ? "y" : "n", " to ", lru_gen_enabled, " left it ",
               read_file(lru_gen_enabled)));
    // Back on, the multi-gen LRU puts every inactive anonymous page in the
    // second youngest generation, which counts as active: an aging makes
    // them inactive again.
    if (on) age_multi_gen_lru();
    note(cat("multi-gen LRU ", on ? "on" : "off", ": ", shaped_memory().summary()));
    expect_every_line_follows_meminfo();
  }
}

// Shrinks the kernel's usable total below the smallest capacity while the
// module is loaded: the live total must follow, the marketed size must not.
void spec_keeps_its_first_value() {
  const std::uint64_t first = read_field(spec_field);
  const std::uint64_t total = Meminfo::read().kib("MemTotal");
  const std::uint64_t smallest_capacity = ramglance::marketed_size(0);
  if (first <= smallest_capacity)
    fail(cat("needs a boot marketed above ", smallest_capacity, " KB, this one is ", first, " KB"));

  const std::uint64_t page_kib = page_size() / 1024;
  const std::uint64_t withheld_pages =
      (total - smallest_capacity + 16 * kib_per_mib + page_kib - 1) / page_kib;
  load_module(withholder_module, cat("pages=", withheld_pages));
  struct GiveBack {
    ~GiveBack() { try_unload_module("ram_withholder"); }
  } give_back;

  const std::uint64_t shrunk = Meminfo::read().kib("MemTotal");
  expect_equal("MemTotal after withholding pages", total - withheld_pages * page_kib, shrunk);
  expect_equal("meminfo_size after MemTotal shrank", shrunk, read_field(size_field));
  expect_equal(cat("meminfo_spec after MemTotal shrank from ", total, " to ", shrunk, " kB"), first,
               read_field(spec_field));
  note(cat("MemTotal shrank from ", total, " to ", shrunk, " kB, meminfo_spec stayed ", first,
           " KB"));
}

}  // namespace guest
