// Test-side control of the stand-in kernel the report code is built against.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "report_services.h"

// What a show routine printed: the text and how many seq_printf calls made it.
struct seq_file {
  std::string text;
  int printf_calls = 0;
};

namespace fake_kernel {

struct Memory {
  unsigned long totalram = 0;
  unsigned long freeram = 0;
  unsigned long freeswap = 0;
  long available = 0;
  // Raw node counter readings, indexed by node_stat_item; they may be negative.
  std::array<long, NR_VM_NODE_STAT_ITEMS> node{};
};

// Set before any show routine runs; the routines only read it.
void set_memory(const Memory& memory);

// How often the report code asked for a memory snapshot.
extern std::atomic<int> si_meminfo_calls;

// Unloads and loads the module again: its marketed-size cache empty, the memory all zero and
// no snapshot taken yet. Every test starts so (fresh_module.cpp); a test that needs an empty
// cache again in its course calls this itself.
void reload_module();

}  // namespace fake_kernel

// The line one call of a show routine printed. A show routine prints with
// exactly one seq_printf and returns 0; anything else fails the test.
std::string show_line(int (*show)(seq_file*, void*));
