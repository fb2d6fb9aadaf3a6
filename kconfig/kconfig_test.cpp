// The VM bench's runner judges a kernel by its .config: a misread option
// would boot checks the kernel cannot run, or skip those it can. The
// module's checker takes the hardening a module must show from it.
#include "kconfig.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace kconfig {
namespace {

Config parsed(std::string_view text) {
  auto config = parse(text);
  EXPECT_TRUE(config) << config.error();
  return config.value_or(Config{});
}

const Config dot_config = parsed(
    "#\n# Automatically generated file; DO NOT EDIT.\n#\n"
    "CONFIG_ZRAM=m\n"
    "CONFIG_PSI=y\n"
    "# CONFIG_KFENCE is not set\n"
    "CONFIG_NR_CPUS=512\n"
    "CONFIG_CMDLINE=\"console=ttynull stack_depot_disable=on \\\"quoted\\\"\"\n"
    "\n");

TEST(Kconfig, ReadsEachKindOfLine) {
  EXPECT_EQ(dot_config.state("ZRAM"), State::module);
  EXPECT_EQ(dot_config.state("PSI"), State::built_in);
  EXPECT_EQ(dot_config.state("KFENCE"), State::not_set);
  EXPECT_EQ(dot_config.state("ABSENT"), State::not_set);
  EXPECT_EQ(dot_config.state("NR_CPUS"), State::built_in);
  EXPECT_EQ(dot_config.value("NR_CPUS"), "512");
  EXPECT_EQ(dot_config.string("CMDLINE"), "console=ttynull stack_depot_disable=on \"quoted\"");
  EXPECT_EQ(dot_config.string("PSI"), std::nullopt);
  EXPECT_EQ(dot_config.string("ABSENT"), std::nullopt);
  EXPECT_EQ(parsed("CONFIG_A=y\nCONFIG_B=m").state("B"), State::module)
      << "a last line without its newline";
}

TEST(Kconfig, RefusesWhatIsNoConfigLine) {
  struct Case {
    std::string_view text, error;
  };
  for (const auto& [text, error] : {
           Case{"CONFIG_A=y\nobj-m := ramglance.o\n", "line 2: neither"},
           Case{"CONFIG_A\n", "line 1: neither"},
           Case{"CONFIG_A=\n", "line 1: no value"},
           Case{"CONFIG_A=\"open\n", "line 1: an unclosed quote"},
           Case{"CONFIG_=y\n", "line 1: no option name"},
           Case{"CONFIG_A B=y\n", "line 1: no option name"},
           // Fragments that clash, joined: one would silently win.
           Case{"CONFIG_A=y\n# CONFIG_A is not set\n",
                "line 2: CONFIG_A=y clashes with # CONFIG_A is not set"},
       }) {
    const auto config = parse(text);
    ASSERT_FALSE(config) << text;
    EXPECT_NE(config.error().find(error), std::string::npos) << config.error();
  }
  EXPECT_TRUE(parse("CONFIG_A=y\nCONFIG_A=y\n")) << "the same value twice is no clash";
}

// A fresh directory of the test's own, removed with what it holds.
class KconfigFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ramglance-kconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path path(const char* name) const { return dir_ / name; }
  std::filesystem::path written(const char* name, std::string_view text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }

 private:
  std::filesystem::path dir_;
};

TEST_F(KconfigFile, ReadsAKernelsConfigAndRefusesWhatIsNone) {
  const auto config = read(written("config", "# CONFIG_KFENCE is not set\nCONFIG_ZRAM=m\n"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->state("ZRAM"), State::module);

  // A wrong path given for a .config: each refusal names the file.
  struct Case {
    std::filesystem::path file;
    std::string error;
  };
  for (const auto& [file, error] : {
           Case{written("empty", ""), "no CONFIG_ options: not a kernel's .config"},
           Case{written("comments", "#\n# Linux/arm64 6.1 Kernel Configuration\n#\n"),
                "no CONFIG_ options: not a kernel's .config"},
           Case{written("Makefile", "obj-m := ramglance.o\n"),
                "line 1: neither CONFIG_X=VALUE nor # CONFIG_X is not set"},
       }) {
    const auto refused = read(file);
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error(), file.string() + ": " + error);
  }
  const auto missing = read(path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read " + path("absent").string());
}

}  // namespace
}  // namespace kconfig
