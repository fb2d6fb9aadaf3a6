// The taint a boot may show: the unsigned-module flag only where the
// runner says the module is unsigned.
#include "checks/taint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using guest::expect_taint_within;
using guest::taint_out_of_tree;
using guest::taint_unsigned_module;
using guest::taint_warning;

// The parameter comes last, so the newline directly follows its value and must not count as part
// of it.
constexpr std::string_view unsigned_cmdline = "console=ttyAMA0 ramglance.unsigned_module=1\n";

TEST(Taint, UnsignedModuleAllowedOnlyWhereTheRunnerSaysSo) {
  const std::uint64_t out_of_tree_unsigned = taint_out_of_tree | taint_unsigned_module;
  EXPECT_NO_THROW(expect_taint_within(out_of_tree_unsigned, taint_out_of_tree, unsigned_cmdline));
  // The parameter permits the flag without demanding it: a boot that shows only O passes too.
  EXPECT_NO_THROW(expect_taint_within(taint_out_of_tree, taint_out_of_tree, unsigned_cmdline));
  // E must stay forbidden with the parameter absent, set to 0, or present only as the tail of a
  // longer name.
  for (std::string_view cmdline :
       {"console=ttyAMA0\n", "ramglance.unsigned_module=0\n", "xramglance.unsigned_module=1\n"}) {
    try {
      expect_taint_within(out_of_tree_unsigned, taint_out_of_tree, cmdline);
      ADD_FAILURE() << "E allowed on " << cmdline;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("the kernel is tainted OE; only O is expected", error.what()) << cmdline;
    }
  }
}

TEST(Taint, OtherFlagsStayFaultsBesideAnUnsignedModule) {
  try {
    // Only W, bit 9, lies beyond the allowed mask, yet the message lists every flag set, in bit
    // order: 9, 12 and 13 give WOE.
    expect_taint_within(taint_out_of_tree | taint_unsigned_module | taint_warning,
                        taint_out_of_tree, unsigned_cmdline);
    ADD_FAILURE() << "W allowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("the kernel is tainted WOE; only OE is expected", error.what());
  }
}

}  // namespace
