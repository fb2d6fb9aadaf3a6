/*
 * Runs short .config excerpts through kconfig::parse and expectations_for and compares the two
 * resulting sets with those written in a table, then checks the lookup from an imported symbol
 * back to its option.
 */
#include "module_expectations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ko_test {
namespace {

struct ConfigCase {
  const char* name;
  const char* config;  // the lines of a real .config that decide, with their neighbours
  // Compared as a whole set, so a feature too many fails the row just as a missing one does.
  std::set<std::string> features;
  // Filled by options that are off, the reverse of features: without STACKPROTECTOR_STRONG=y it
  // holds __stack_chk_fail.
  std::set<std::string> absent_imports;
};

// Some rows set options that only resemble the deciding one: ARM64_BTI=y alone must not give bti,
// nor ARCH_SUPPORTS_CFI_CLANG=y give kcfi.
const ConfigCase config_cases[] = {
    {"the arm64 test kernel: clang, every feature",
     "CONFIG_CC_IS_CLANG=y\n"
     "CONFIG_ARM64_PTR_AUTH=y\nCONFIG_ARM64_PTR_AUTH_KERNEL=y\n"
     "CONFIG_ARM64_BTI=y\nCONFIG_ARM64_BTI_KERNEL=y\n"
     "CONFIG_STACKPROTECTOR=y\nCONFIG_STACKPROTECTOR_STRONG=y\n"
     "CONFIG_SHADOW_CALL_STACK=y\nCONFIG_CFI_CLANG=y\n# CONFIG_CFI_PERMISSIVE is not set\n"
     "CONFIG_MODVERSIONS=y\n",
     {"bti", "kcfi", "modversions", "pac", "scs"},
     {}},
    {"Android 14's GKI config: BTI for user space only",
     "CONFIG_CC_IS_CLANG=y\n"
     "CONFIG_ARM64_PTR_AUTH=y\nCONFIG_ARM64_PTR_AUTH_KERNEL=y\n"
     "CONFIG_ARM64_BTI=y\n# CONFIG_ARM64_BTI_KERNEL is not set\n"
     "CONFIG_STACKPROTECTOR=y\nCONFIG_STACKPROTECTOR_STRONG=y\n"
     "CONFIG_SHADOW_CALL_STACK=y\nCONFIG_CFI_CLANG=y\nCONFIG_MODVERSIONS=y\n"
     "CONFIG_MODULE_SIG=y\n",
     {"kcfi", "modversions", "pac", "scs"},
     {}},
    {"the 16 KiB page kernel: gcc, no kCFI or BTI",
     "CONFIG_CC_IS_GCC=y\nCONFIG_ARM64_PTR_AUTH_KERNEL=y\n"
     "CONFIG_STACKPROTECTOR=y\nCONFIG_STACKPROTECTOR_STRONG=y\n"
     "CONFIG_SHADOW_CALL_STACK=y\nCONFIG_ARCH_SUPPORTS_CFI_CLANG=y\nCONFIG_MODVERSIONS=y\n",
     {"modversions", "pac", "scs"},
     {}},
    {"user-space pointer authentication alone, the plain stack protector",
     "CONFIG_ARM64_PTR_AUTH=y\n# CONFIG_ARM64_PTR_AUTH_KERNEL is not set\n"
     "CONFIG_STACKPROTECTOR=y\n# CONFIG_STACKPROTECTOR_STRONG is not set\n"
     "# CONFIG_MODVERSIONS is not set\n",
     {},
     {"__stack_chk_fail"}},
    {"no hardening at all",
     "CONFIG_64BIT=y\n# CONFIG_STACKPROTECTOR is not set\n",
     {},
     {"__stack_chk_fail"}},
};

TEST(ModuleExpectations, DerivesWhatEveryModuleBuiltForTheKernelCarries) {
  for (const ConfigCase& c : config_cases) {
    const auto config = kconfig::parse(c.config);
    // A text that does not parse ends the whole test here, as there is no config to dereference
    // below; a mismatch in the sets still lets later rows run.
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
    const ModuleExpectations expected = expectations_for(*config);
    EXPECT_EQ(expected.features, c.features) << c.name;
    EXPECT_EQ(expected.absent_imports, c.absent_imports) << c.name;
  }
}

TEST(ModuleExpectations, NamesTheOptionBehindAConfigDependentImport) {
  EXPECT_EQ(option_behind_import("__stack_chk_fail"), "STACKPROTECTOR_STRONG");
  // A symbol outside import_options yields an empty view, which equals "".
  EXPECT_EQ(option_behind_import("seq_printf"), "");
}

}  // namespace
}  // namespace ko_test
