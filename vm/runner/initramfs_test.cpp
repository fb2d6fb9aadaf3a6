// The guest finds the kernel's own modules only where the archive puts
// them, and loads them in the order its load file gives.
#include "initramfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "protocol.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

struct Entry {
  unsigned mode;
  std::string data;
};

// The entries of a "newc" archive by name.
std::map<std::string, Entry> read_cpio(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, Entry> entries;
  // Reads header field `n`, counted from 0 after the six-byte magic: the mode is field 1 and
  // starts at byte 14 of the entry.
  const auto field = [&](std::size_t at, int n) {
    return static_cast<unsigned>(std::stoul(bytes.substr(at + 6 + 8 * n, 8), nullptr, 16));
  };
  // Rounds up to a multiple of four, as the writer pads: 115 becomes 116, and 116 stays.
  const auto aligned = [](std::size_t at) { return (at + 3) & ~std::size_t{3}; };
  // Bytes that do not start with the magic end the loop, so an archive cut off before its trailer
  // reaches the throw below instead of passing as complete.
  for (std::size_t at = 0; bytes.compare(at, 6, "070701") == 0;) {
    const unsigned mode = field(at, 1), size = field(at, 6), name_size = field(at, 11);
    const std::string name = bytes.substr(at + 110, name_size - 1);
    const std::size_t data = aligned(at + 110 + name_size);
    if (name == "TRAILER!!!") return entries;
    entries[name] = {mode, bytes.substr(data, size)};
    at = aligned(data + size);
  }
  throw std::runtime_error("no trailer");
}

class Initramfs : public testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is handed on.
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The process id keeps test processes running at once apart. The subdirectory "a" lets a test
  // make two files with the same file name.
  fs::path dir_ = [] {
    fs::path dir = fs::temp_directory_path() / ("initramfs_test." + std::to_string(getpid()));
    fs::create_directories(dir / "a");
    return dir;
  }();
};

// The modules are given in an order that is not alphabetical, so a load file sorted by name would
// fail here. One comes from a subdirectory, which must not show in its archive name.
TEST_F(Initramfs, PutsTheKernelsModulesApartWithTheirLoadOrder) {
  const fs::path archive = dir_ / "initramfs.cpio";
  write_initramfs(archive, file("init", "guest"), {file("ramglance.ko", "module")},
                  {file("zsmalloc.ko", "z"), file("a/zram.ko", "zr")});
  const auto entries = read_cpio(archive);
  EXPECT_EQ(entries.at("init").data, "guest");
  EXPECT_EQ(entries.at("ramglance.ko").data, "module");
  const std::string dir(protocol::kernel_modules_dir.substr(1));
  EXPECT_TRUE(S_ISDIR(entries.at(dir).mode));
  EXPECT_EQ(entries.at(dir + "/zsmalloc.ko").data, "z");
  EXPECT_EQ(entries.at(dir + "/zram.ko").data, "zr");
  EXPECT_EQ(entries.at(std::string(protocol::kernel_modules_list.substr(1))).data,
            "zsmalloc.ko\nzram.ko\n");
  // A kernel module must not also land at the root, where the modules of the other list go.
  EXPECT_EQ(entries.count("zram.ko"), 0u);
}

TEST_F(Initramfs, WithoutKernelModulesHasNoLoadFileAndRefusesTwoOfAName) {
  const fs::path archive = dir_ / "initramfs.cpio";
  write_initramfs(archive, file("init", "guest"), {});
  EXPECT_EQ(read_cpio(archive).count(std::string(protocol::kernel_modules_list.substr(1))), 0u);
  // The two paths differ but share a file name, and it is the file name that has to be unique.
  EXPECT_THROW(write_initramfs(archive, file("init", "guest"), {},
                               {file("zram.ko", "1"), file("a/zram.ko", "2")}),
               std::runtime_error);
}

}  // namespace
}  // namespace vm
