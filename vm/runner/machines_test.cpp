/*
 * Follows a machine from the text of its settings to the QEMU command lines built from it. The
 * parse tests pass text straight to the parsers and look at the fields or the error. The later
 * ones go through find_machine to the project's own files, and one carries on through check_boots
 * and qemu_command to a recorded listing. A parsed machine holds views, so text whose fields are
 * read stays in a local until the test ends.
 */
#include "machines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vm {
namespace {

constexpr std::string_view qemu_side = "machine=arm64\nqemu_cpu=max\n";

TEST(ParseMachine, ReadsNamedFieldsBesideTheBuildsOwn) {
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
  // ASSERT, not EXPECT: the lines below dereference the result, which is undefined if it holds an
  // error.
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ(machine->kernel_variant, "v");
  // The text sets neither this nor the console: both come from the arm64 machine's file.
  EXPECT_EQ(machine->machine, "virt");
  EXPECT_EQ(machine->console, "ttyAMA0");
  EXPECT_EQ(machine->cpu, "max");
  EXPECT_EQ(machine->main_suite, "main-gki");
  EXPECT_EQ(machine->robustness_suite, "robust");
  // The list splits at the double space without an empty word between, while each
  // known_kernel_report below stays one entry, spaces and all.
  EXPECT_EQ(machine->builtin_kernel_args, (std::vector<std::string_view>{"a=1", "b"}));
  EXPECT_EQ(machine->known_kernel_reports,
            (std::vector<std::string_view>{"data-race in x / y", "data-race in z+"}));
  // No line sets these two by name: they follow from the words selinux and android-mm in
  // fragments.
  EXPECT_TRUE(machine->selinux);
  EXPECT_TRUE(machine->android_mm);
}

TEST(ParseMachine, RefusesWhatItCannotBoot) {
  struct Case {
    std::string text, error;
  };
  for (const auto& [text, error] : {
           Case{"qemu_cpu=max\n", "no machine: a variant names its machine"},
           Case{"machine=nowhere\n", "no machine 'nowhere'"},
           // A machine's own settings are its file's, not a variant's.
           Case{std::string(qemu_side) + "console=ttyS0\n", "line 3: no setting 'console'"},
           Case{std::string(qemu_side) + "qemu_cpus=max\n", "line 3: no setting 'qemu_cpus'"},
           Case{std::string(qemu_side) + "guest_args=a b\n", "line 3: spaces or quotes"},
           Case{std::string(qemu_side) + "guest_args=\"a b\n", "line 3: an unclosed quote"},
           Case{std::string(qemu_side) + "robustness_suite=robustly\n", "no robustness suite"},
           Case{std::string(qemu_side) + "main_suite=robust\n", "no main suite"},
           Case{std::string(qemu_side) + "export arch\n", "line 3: no NAME=VALUE"},
       }) {
    const auto machine = parse_machine("v", text);
    ASSERT_FALSE(machine) << text;
    // A substring is enough, so the message may say more around it.
    EXPECT_NE(machine.error().find(error), std::string::npos) << machine.error();
  }
}

TEST(ParseMachineRecord, NeedsEveryFieldAndNoVariantsSetting) {
  // Eight lines, one for each required setting, which puts the line appended further down at 9.
  const std::string whole =
      "arch_option=ARM64\nqemu=q\nqemu_machine=virt\nqemu_cpu=max\nconsole=ttyAMA0\n"
      "earlycon=pl011\nconsole_options=\"A A_CONSOLE\"\nimage=arch/arm64/boot/Image\n";
  const auto machine = parse_machine_record("arm64", whole);
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ(machine->console_options, (std::vector<std::string_view>{"A", "A_CONSOLE"}));
  EXPECT_EQ(machine->image, "arch/arm64/boot/Image");
  // The search is case-sensitive and passes over "Image" in the path, so the cut falls at the
  // start of the last line and leaves seven whole settings.
  const auto without_image = parse_machine_record("arm64", whole.substr(0, whole.rfind("image")));
  ASSERT_FALSE(without_image);
  EXPECT_NE(without_image.error().find("no image"), std::string::npos) << without_image.error();
  const auto with_variants = parse_machine_record("arm64", whole + "main_suite=main\n");
  ASSERT_FALSE(with_variants);
  EXPECT_NE(with_variants.error().find("line 9: no setting 'main_suite'"), std::string::npos);
}

// Each variant's boots run QEMU as testdata/qemu-commands.tsv has them,
// word by word (the early console among them): a change to any shows here.
TEST(QemuCommand, EveryVariantsBootsAsRecorded) {
  std::ifstream in(std::string(RAMGLANCE_TESTDATA) + "/qemu-commands.tsv");
  ASSERT_TRUE(in);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string now;
  // The recording's rows stand in this order, and within a variant in that of check_boots: a
  // reordering alone fails the comparison.
  for (const char* variant : {"arm64", "arm64-16k", "arm64-6.12", "arm64-debug", "x86_64-kcsan"}) {
    const Machine* machine = find_machine(variant);
    ASSERT_NE(machine, nullptr) << variant;
    for (const Boot& boot : check_boots(*machine)) {
      now += std::string(variant) + "\t" + std::string(boot.name);
      // Fixed words in place of real paths keep the rows the same in any build directory.
      for (const std::string& word : qemu_command(*machine, boot, {"KERNEL", "INITRAMFS", "DISK"}))
        now += "\t" + word;
      now += "\n";
    }
  }
  EXPECT_EQ(recorded, now);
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
  // An empty directory would pass the loop without checking anything.
  EXPECT_GE(variants, 5);
  EXPECT_EQ(find_machine("no-such-variant"), nullptr);
  EXPECT_EQ(machine_record_names(), (std::vector<std::string>{"arm64", "x86_64"}));
  for (const std::string& name : machine_record_names())
    EXPECT_NE(find_machine_record(name), nullptr) << name;
}

}  // namespace
}  // namespace vm
