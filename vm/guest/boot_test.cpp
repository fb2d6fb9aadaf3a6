// What /init reads of the kernel command line for the kernel's own modules,
// and the words the guest reads its parameters from.
#include "boot.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "workload/system.hpp"

namespace {

TEST(KernelModules, NamedAsTheKernelNamesThem) {
  EXPECT_EQ("zram", guest::module_name("zram.ko"));
  EXPECT_EQ("virtio_blk", guest::module_name("kernel/drivers/block/virtio-blk.ko"));
}

TEST(KernelModules, TakeTheirParametersFromTheCommandLine) {
  const std::string_view cmdline =
      "console=ttyAMA0 brd.rd_nr=1 zram.num_devices=2 brd.rd_size=65536 brdx.y=1 brd.bare\n";
  EXPECT_EQ("rd_nr=1 rd_size=65536", guest::module_parameters(cmdline, "brd"));
  EXPECT_EQ("num_devices=2", guest::module_parameters(cmdline, "zram"));
  EXPECT_EQ("", guest::module_parameters(cmdline, "zsmalloc"));
}

TEST(KernelCommandLine, SplitsAtEachRunOfWhitespace) {
  const struct {
    std::string_view cmdline;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \n", {}},
      {"console=ttyAMA0", {"console=ttyAMA0"}},
      {"  brd.rd_nr=1\tzram.num_devices=2 \n", {"brd.rd_nr=1", "zram.num_devices=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.words, guest::command_line_words(c.cmdline)) << c.cmdline;
}

}  // namespace
