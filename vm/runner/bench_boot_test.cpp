// The bench's extra kernel arguments must land on the kernel's command
// line, after the machine's, and nowhere else.
#include "bench_boot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vm {
namespace {

TEST(WithKernelArgs, AddsToTheKernelCommandLineOnly) {
  const std::vector<std::string> command{"qemu", "-append", "console=ttyAMA0 panic=-1", "-m", "2G"};
  EXPECT_EQ((std::vector<std::string>{"qemu", "-append", "console=ttyAMA0 panic=-1 brd.rd_nr=64",
                                      "-m", "2G"}),
            with_kernel_args(command, "brd.rd_nr=64"));
  EXPECT_EQ(command, with_kernel_args(command, ""));
  EXPECT_THROW(with_kernel_args({"qemu", "-m", "2G"}, "brd.rd_nr=64"), std::invalid_argument);
  EXPECT_THROW(with_kernel_args({"qemu", "-append"}, "brd.rd_nr=64"), std::invalid_argument);
}

}  // namespace
}  // namespace vm
