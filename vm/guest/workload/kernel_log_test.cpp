// Which kernel log records the guest takes for its own, with and without
// the callers CONFIG_PRINTK_CALLER adds.
#include "workload/kernel_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol.hpp"

namespace {

using Record = guest::KernelLog::Record;
using Texts = std::vector<std::string>;

// logged_by() matches the notices by their ending, so a module name in front must not matter.
const std::string out_of_tree = "ramglance" + std::string(protocol::out_of_tree_notice);
const std::string unsigned_module = "ramglance" + std::string(protocol::unsigned_module_notice);

// Records 1 and 2 go as load notices although T1 logged them, 4 and 5 because they name another
// caller; only 3 is left.
TEST(KernelLog, WithCallersOnlyOursCountAndTheLoadNoticesNot) {
  const std::vector<Record> records{
      {1, "T1", out_of_tree},
      {2, "T1", unsigned_module},
      {3, "T1", "proc_dir_entry '/proc/ramglance' already registered"},
      {4, "T57", "random: crng init done"},
      {5, "C1", "hrtimer: interrupt took 1234 ns"},
  };
  EXPECT_EQ(Texts{"proc_dir_entry '/proc/ramglance' already registered"},
            guest::logged_by(records, "T1"));
}

// An empty caller passes the caller test whatever task is asked for, so the "random:" line counts
// here, while the test above drops it under T57. The notices go in both cases.
TEST(KernelLog, WithoutCallersEveryRecordCountsButTheLoadNotices) {
  const std::vector<Record> records{
      {1, "", out_of_tree},
      {2, "", unsigned_module},
      {3, "", "random: crng init done"},
      {4, "", "ramglance: read failed"},
  };
  EXPECT_EQ((Texts{"random: crng init done", "ramglance: read failed"}),
            guest::logged_by(records, "T1"));
}

}  // namespace
