// Each test meets the report code as a freshly loaded module would: no test can see what
// another left behind, whatever order they run in.
#include <gtest/gtest.h>

#include "fake_kernel.hpp"

extern "C" void reload_marketed_cache(void);

namespace fake_kernel {

void reload_module() {
  reload_marketed_cache();
  set_memory(Memory{});
  si_meminfo_calls = 0;
}

namespace {

class FreshModuleForEachTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { reload_module(); }
};

// Registered before main runs; gtest owns and deletes the listener.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshModuleForEachTest);
  return true;
}();

}  // namespace
}  // namespace fake_kernel
