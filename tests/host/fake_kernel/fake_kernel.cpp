/*
 * Answers the memory queries of the report code from one stored Memory and gathers what it prints
 * in a seq_file. A test calls set_memory and then show_line, whose show routine calls back into
 * the functions here. The stored values have no lock, so they must not be set while a show routine
 * runs.
 */
#include "fake_kernel.hpp"

#include <cstdarg>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace fake_kernel {

namespace {
Memory current;
}

std::atomic<int> si_meminfo_calls{0};

void set_memory(const Memory& memory) { current = memory; }

}  // namespace fake_kernel

extern "C" {

void si_meminfo(struct sysinfo* val) {
  ++fake_kernel::si_meminfo_calls;
  // Gives racing readers of a fresh cache the chance to overlap.
  std::this_thread::yield();
  val->totalram = fake_kernel::current.totalram;
  val->freeram = fake_kernel::current.freeram;
}

void si_swapinfo(struct sysinfo* val) { val->freeswap = fake_kernel::current.freeswap; }

long si_mem_available(void) { return fake_kernel::current.available; }

long node_stat_reading(enum node_stat_item item) { return fake_kernel::current.node.at(item); }

void seq_printf(struct seq_file* m, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
  // second still has the original to print from.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  const size_t start = m->text.size();
  m->text.resize(start + static_cast<size_t>(length) + 1);
  std::vsnprintf(m->text.data() + start, static_cast<size_t>(length) + 1, fmt, args);
  m->text.pop_back();  // vsnprintf's terminating NUL
  va_end(args);
  ++m->printf_calls;
}

}  // extern "C"

std::string show_line(int (*show)(seq_file*, void*)) {
  seq_file file;
  EXPECT_EQ(show(&file, nullptr), 0);
  EXPECT_EQ(file.printf_calls, 1) << "printed: \"" << file.text << '"';
  return file.text;
}
