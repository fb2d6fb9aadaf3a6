// A kernel keeping more or less memory for itself than the project's do
// still has each memory boot land on the step it aims at: booted once
// more at most, with -m moved by its miss, and a miss is never the module's
// failed check.
#include "memory_steps.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol.hpp"

namespace vm {
namespace {

constexpr std::uint64_t mib = 1024;

Verdict saw(std::uint64_t total_kib) {
  Verdict verdict;
  verdict.checks.push_back(
      {2,
       false,
       std::string(protocol::check::marketed.text()),
       {std::string(protocol::total_seen) + std::to_string(total_kib) + " kB"}});
  return verdict;
}

std::uint64_t kib_of(std::string_view memory) {
  const std::uint64_t count = std::stoull(std::string(memory));
  return count * (memory.ends_with('G') ? 1024 * mib : mib);
}

// What a kernel keeps: a fixed part, a part that grows with the memory
// (its memory map), and with KASAN's shadow an eighth of what is left.
struct Kernel {
  std::string name;
  const Machine* machine;
  std::uint64_t fixed_kib;
  std::uint64_t per_kib_of_memory;
  bool kasan_shadow = false;
  std::uint64_t total_kib(std::string_view memory) const {
    const std::uint64_t memory_kib = kib_of(memory);
    const std::uint64_t left = memory_kib - fixed_kib - memory_kib / per_kib_of_memory;
    return kasan_shadow ? left / 8 * 7 : left;
  }
};

TEST(MemorySteps, EveryBootLandsOnItsStepOnceBootedAgain) {
  const Machine* arm64 = find_machine("arm64");
  const Machine* debug = find_machine("arm64-debug");
  ASSERT_TRUE(arm64 && debug);
  // The first two as the project's arm64 and debug kernels measure
  // (docs/testing.md), the rest keeping more or less than they do.
  const std::vector<Kernel> kernels{
      {"arm64", arm64, 72 * mib, 59},
      {"arm64-debug", debug, 72 * mib, 59, true},
      {"GKI-configured, 50 MiB more", arm64, 122 * mib, 59},
      {"a 512 MiB carve-out", arm64, 584 * mib, 59},
      {"16 KiB pages, a third of the fixed part", arm64, 24 * mib, 250},
      {"KASAN with 64 KiB pages", debug, 24 * mib, 1000, true},
  };
  int booted_again = 0;
  for (const Kernel& kernel : kernels) {
    for (const Boot& boot : check_boots(*kernel.machine)) {
      const MarketedSize* step = planned_marketed(*kernel.machine, boot);
      if (!step) continue;
      const std::string where = kernel.name + ", " + std::string(boot.name);
      std::string memory(boot.memory);
      if (auto miss = missed_step(*kernel.machine, boot, saw(kernel.total_kib(memory)))) {
        ++booted_again;
        EXPECT_NE(kernel.name, kernel.machine->kernel_variant) << where << ": " << describe(*miss);
        const auto moved = memory_landing_on_step(memory, *miss);
        ASSERT_TRUE(moved) << where;
        memory = *moved;
      }
      const std::uint64_t total = kernel.total_kib(memory);
      EXPECT_GT(total, step->above_kib) << where << ", -m " << memory;
      EXPECT_LE(total, step->kib) << where << ", -m " << memory;
    }
  }
  EXPECT_GE(booted_again, 4);
}

TEST(MemorySteps, JudgesOnlyAPlannedSizeByTheTotalTheGuestSaw) {
  const Machine* arm64 = find_machine("arm64");
  ASSERT_NE(arm64, nullptr);
  const auto boot = [&](std::string_view name) {
    for (const Boot& each : check_boots(*arm64))
      if (each.name == name) return each;
    throw std::runtime_error("no boot " + std::string(name));
  };
  struct Case {
    std::string_view boot;
    Verdict verdict;
    bool missed;
  };
  Verdict unreadable = saw(8376784);
  unreadable.checks[0].diagnostics[0] += "s";
  for (const auto& [name, verdict, missed] : {
           Case{"memsize-8.25G", saw(8376784), true},
           Case{"memsize-8.25G", saw(8388608), true},
           Case{"memsize-8.25G", saw(8388609), false},
           Case{"memsize-8.25G", saw(12582912), false},
           Case{"memsize-8.25G", saw(12582913), true},
           Case{"memsize-8.25G", Verdict{}, false},
           Case{"memsize-8.25G", unreadable, false},
           Case{"squatter", saw(1), false},
       }) {
    EXPECT_EQ(missed_step(*arm64, boot(name), verdict).has_value(), missed)
        << name << ": " << (verdict.checks.empty() ? "" : verdict.checks[0].diagnostics[0]);
  }
}

TEST(MemorySteps, AMissIsTheBenchsNotTheModules) {
  const StepMiss miss{8376784, {12582912, 8388608}};
  EXPECT_EQ(describe(miss),
            "MemTotal 8376784 kB is not above 8388608 kB, beside the step marketed as 12582912 "
            "KiB that the boot aims at: the kernel keeps more memory for itself than the boot's "
            "-m allows for");
  // The checks as the guest judged them at that total.
  Verdict judged = saw(8376784);
  judged.checks.insert(judged.checks.begin(), {1, true, "loads", {}});
  judged.checks.push_back({3, false, "the /proc/meminfo source's marketed size", {}});
  judged.checks.push_back({4, true, "taint", {}});
  judged.problems.push_back("kernel: BUG: sleeping function called from invalid context");
  const Verdict verdict = missed_step_verdict(miss, judged);
  ASSERT_EQ(verdict.checks.size(), 4u);
  for (std::size_t i = 0; i < verdict.checks.size(); ++i) {
    const CheckResult& check = verdict.checks[i];
    EXPECT_TRUE(check.ok) << check.name;
    EXPECT_EQ(check.skipped,
              judged.checks[i].ok ? std::nullopt : std::optional<std::string>(not_judged))
        << check.name;
  }
  // What the kernel or QEMU did wrong stays beside it.
  EXPECT_EQ(verdict.problems,
            (std::vector<std::string>{judged.problems[0],
                                      "the bench's miss, not the module's: " + describe(miss)}));
}

}  // namespace
}  // namespace vm
