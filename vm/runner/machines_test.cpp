/*
 * Checks how the text of a variant file becomes a Machine, and that the variant files themselves
 * load. The parser tests join a shared four-line QEMU half with lines of their own, then look at
 * the fields read or at part of the error. The last test goes through find_machine, so it reads
 * real files instead of strings.
 */
#include "machines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vm {
namespace {

constexpr std::string_view qemu_side =
    "qemu=qemu-system-aarch64\nqemu_machine=virt\nqemu_cpu=max\nconsole=ttyAMA0\n";

TEST(ParseMachine, ReadsNamedFieldsBesideTheBuildsOwn) {
  // Kept in a variable for the whole test, as the machine's fields are views into it.
  const std::string text = std::string(qemu_side) +
                           "# a comment\n"
                           "arch=arm64\n"
                           "make_flags=\"LLVM=-16\"\n"
                           "fragments=\"base selinux android-mm\"\n"
                           "main_suite=main-gki\n"
                           "builtin_kernel_args=\"a=1  b\"\n"
                           "known_kernel_report=\"data-race in x / y\"\n"
                           "known_kernel_report=\"data-race in z+\"\n";
  const auto machine = parse_machine("v", text);
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ(machine->kernel_variant, "v");
  EXPECT_EQ(machine->machine, "virt");
  EXPECT_EQ(machine->cpu, "max");
  EXPECT_EQ(machine->main_suite, "main-gki");
  // Not set in the text, so the field keeps its default.
  EXPECT_EQ(machine->robustness_suite, "robust");
  // The two spaces between the words must not yield an empty argument.
  EXPECT_EQ(machine->builtin_kernel_args, (std::vector<std::string_view>{"a=1", "b"}));
  EXPECT_EQ(machine->known_kernel_reports,
            (std::vector<std::string_view>{"data-race in x / y", "data-race in z+"}));
  EXPECT_TRUE(machine->selinux);
  EXPECT_TRUE(machine->android_mm);
}

TEST(ParseMachine, RefusesWhatItCannotBoot) {
  struct Case {
    std::string text, error;
  };
  for (const auto& [text, error] : {
           Case{"qemu=qemu-system-aarch64\n", "qemu, qemu_machine, qemu_cpu and console"},
           Case{std::string(qemu_side) + "qemu_cpus=max\n", "line 5: no setting 'qemu_cpus'"},
           Case{std::string(qemu_side) + "guest_args=a b\n", "line 5: spaces or quotes"},
           Case{std::string(qemu_side) + "guest_args=\"a b\n", "line 5: an unclosed quote"},
           Case{std::string(qemu_side) + "robustness_suite=robustly\n", "no robustness suite"},
           Case{std::string(qemu_side) + "main_suite=robust\n", "no main suite"},
           Case{std::string(qemu_side) + "export arch\n", "line 5: no NAME=VALUE"},
       }) {
    const auto machine = parse_machine("v", text);
    ASSERT_FALSE(machine) << text;
    EXPECT_NE(machine.error().find(error), std::string::npos) << machine.error();
  }
}

TEST(FindMachine, EveryVariantFileIsAMachine) {
  int variants = 0;
  for (const auto& file : std::filesystem::directory_iterator(RAMGLANCE_VARIANTS_DIR)) {
    const std::string variant = file.path().filename();
    const Machine* machine = find_machine(variant);
    ASSERT_NE(machine, nullptr) << variant;
    EXPECT_EQ(machine->kernel_variant, variant);
    ++variants;
  }
  // An empty directory would skip the loop and its assertions, hence a least number of variants.
  EXPECT_GE(variants, 5);
  EXPECT_EQ(find_machine("no-such-variant"), nullptr);
}

}  // namespace
}  // namespace vm
