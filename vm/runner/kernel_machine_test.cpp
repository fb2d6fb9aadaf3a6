// A user's kernel is booted as its .config says: a wrong guess boots a
// kernel on a cpu it cannot run on, hides the guest's console, or lets a
// built-in argument undo what a boot is for.
#include "kernel_machine.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

// The least fitted() accepts on arm64: both console options and the initramfs support built in.
// Cases append their own options, so each line here ends in a newline.
constexpr std::string_view arm64_base =
    "CONFIG_ARM64=y\nCONFIG_SERIAL_AMBA_PL011=y\nCONFIG_SERIAL_AMBA_PL011_CONSOLE=y\n"
    "CONFIG_BLK_DEV_INITRD=y\n";
// Two of these four arguments are in gki_builtin_args. The other two show that fitted() picks out
// just the listed ones when -append replaces the line, yet keeps the whole line when -append
// extends it.
constexpr std::string_view gki_line =
    "CONFIG_CMDLINE=\"console=ttynull stack_depot_disable=on cgroup_disable=pressure "
    "kasan.stacktrace=off\"\n";

// The machine may outlive `config`, which ends with this call: the column and the built-in line it
// views are copied by kept() first.
std::expected<Machine, std::string> machine_of(std::string_view text) {
  auto config = kconfig::parse(text);
  if (!config) return std::unexpected("unreadable: " + config.error());
  return machine_for_kernel(*config, "6.1.0-test");
}

TEST(MachineForKernel, FitsTheMachineToTheConfig) {
  struct Case {
    std::string name, extra;
    bool mte;
    std::string_view cpu, main_suite;
    std::vector<std::string_view> builtin_args, own_args = {};
  };
  // In the order of gki_builtin_args, which fitted() walks, not that of the kernel's line; the
  // vectors are compared in order.
  const std::vector<std::string_view> gki{"stack_depot_disable=on", "cgroup_disable=pressure"};
  // "plain" sets no PAC or BTI option, so its cpu is the arm64 machine record's own. As that
  // starts with "max", "mte_alone" leaves it as it is, pauth-impdef included.
  for (const Case& c : {
           Case{"plain", "", false, "max,pauth-impdef=on", "main", {}},
           Case{"pac", "CONFIG_ARM64_PTR_AUTH=y\n", false, "max,pauth-impdef=on", "main", {}},
           Case{"mte_under_hardware_tags",
                "CONFIG_ARM64_MTE=y\nCONFIG_KASAN_HW_TAGS=y\n",
                true,
                "max,pauth-impdef=on",
                "main",
                {}},
           Case{"mte_alone", "CONFIG_ARM64_MTE=y\n", false, "max,pauth-impdef=on", "main", {}},
           // -append replaces the built-in line: the runner adds GKI's own.
           Case{"replaced_gki_line", std::string(gki_line) + "CONFIG_CMDLINE_FROM_BOOTLOADER=y\n",
                false, "max,pauth-impdef=on", "main-gki", gki},
           // -append comes after it: they are the kernel's already.
           Case{"extended_gki_line",
                std::string(gki_line) + "CONFIG_CMDLINE_EXTEND=y\n",
                false,
                "max,pauth-impdef=on",
                "main-gki",
                {},
                {"console=ttynull", "stack_depot_disable=on", "cgroup_disable=pressure",
                 "kasan.stacktrace=off"}},
           Case{"other_line",
                "CONFIG_CMDLINE=\"quiet\"\n",
                false,
                "max,pauth-impdef=on",
                "main",
                {}},
       }) {
    const auto machine = machine_of(std::string(arm64_base) + c.extra);
    // Stops at the first refused case, since reading a machine out of an error is undefined. The
    // message is evaluated just on failure, when error() is valid.
    ASSERT_TRUE(machine) << c.name << ": " << machine.error();
    EXPECT_EQ(machine->kernel_variant, "6.1.0-test");
    EXPECT_EQ(machine->qemu, "qemu-system-aarch64") << c.name;
    // MTE's tag storage is the machine's, as the bootloader's on a device.
    EXPECT_EQ(qemu_command(*machine, check_boots(*machine).front(), {})[2],
              c.mte ? "virt,mte=on,memory-backend=ram" : "virt,memory-backend=ram")
        << c.name;
    EXPECT_EQ(machine->cpu, c.cpu) << c.name;
    EXPECT_EQ(machine->main_suite, c.main_suite) << c.name;
    // fitted() fills one of these two lists and leaves the other empty: arguments the runner must
    // pass, or arguments the kernel already has. Without a built-in line it returns before
    // touching either.
    EXPECT_EQ(machine->builtin_kernel_args, c.builtin_args) << c.name;
    EXPECT_EQ(machine->kernel_own_args, c.own_args) << c.name;
  }
}

TEST(MachineForKernel, PicksTheArchitectureAndKeepsAVariantsCpu) {
  const auto x86 = machine_of(
      "CONFIG_X86_64=y\nCONFIG_SERIAL_8250=y\nCONFIG_SERIAL_8250_CONSOLE=y\n"
      "CONFIG_BLK_DEV_INITRD=y\nCONFIG_CMDLINE=\"quiet\"\n");
  ASSERT_TRUE(x86) << x86.error();
  EXPECT_EQ(x86->qemu, "qemu-system-x86_64");
  EXPECT_EQ(x86->console, "ttyS0");
  // x86 keeps its built-in line without CONFIG_CMDLINE_EXTEND, so "quiet" is the kernel's own
  // here, while the arm64 case "other_line" drops it.
  EXPECT_EQ(x86->kernel_own_args, (std::vector<std::string_view>{"quiet"}));
  // A variant's plainer cpu stays where the kernel needs nothing of max.
  const Machine* debug = find_machine("arm64-debug");
  ASSERT_NE(debug, nullptr);
  // Calls fitted() directly: machine_for_kernel() would start from the machine record and lose the
  // variant's cpu.
  const auto fitted_debug = fitted(*debug, *kconfig::parse(arm64_base));
  ASSERT_TRUE(fitted_debug) << fitted_debug.error();
  EXPECT_EQ(fitted_debug->cpu, "cortex-a57");
  // "cortex-a57" does not start with "max", so 16 KiB pages replace it, with no pauth-impdef as
  // neither PAC nor BTI is set.
  const auto sixteen_k =
      fitted(*debug, *kconfig::parse(std::string(arm64_base) + "CONFIG_ARM64_16K_PAGES=y\n"));
  ASSERT_TRUE(sixteen_k) << sixteen_k.error();
  EXPECT_EQ(sixteen_k->cpu, "max");
}

// Generic KASAN's shadow shrinks the usable memory: the memory boots expect
// what they expect of the KASAN variant.
TEST(MachineForKernel, PlansTheMemoryOfAKernelWithKasansShadowAsTheKasanVariants) {
  // The option sets kasan_shadow, which makes names() match boots that list arm64-debug:
  // memsize-8.25G and memsize-33G drop out, and memsize-40G is planned as 35 GiB (36700160 KiB)
  // instead of 40.
  const auto kasan = machine_of(std::string(arm64_base) + "CONFIG_KASAN_GENERIC=y\n");
  const auto plain = machine_of(arm64_base);
  ASSERT_TRUE(kasan && plain);
  const auto memory_boots = [](const Machine& machine) {
    std::vector<std::string> out;
    // Filtered by suite because the main and SELinux boots have marketed sizes too, and a variant
    // runs the latter only if its fragments include selinux.
    for (const Boot& boot : check_boots(machine))
      if (auto kib = planned_marketed_kib(machine, boot); kib && boot.suite == "memsize")
        out.push_back(std::string(boot.name) + " " + std::to_string(*kib));
    return out;
  };
  const std::vector<std::string> on_kasan = memory_boots(*kasan);
  EXPECT_EQ(on_kasan, memory_boots(*find_machine("arm64-debug")));
  EXPECT_NE(on_kasan, memory_boots(*plain));
}

TEST(MachineForKernel, RefusesWhatItCannotBootNamingTheOption) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  const std::string arm64(arm64_base);
  // Each text passes the checks before the one it is refused by. The console driver as a module
  // counts as missing, like an unset one, and CMDLINE_FORCE is refused only beside a non-empty
  // CMDLINE, hence gki_line.
  for (const auto& [text, error] : {
           Case{"CONFIG_RISCV=y\n",
                "the kernel's architecture is none the runner boots: CONFIG_ARM64, "
                "CONFIG_X86_64"},
           Case{"CONFIG_ARM64=y\nCONFIG_SERIAL_AMBA_PL011=y\nCONFIG_BLK_DEV_INITRD=y\n",
                "CONFIG_SERIAL_AMBA_PL011_CONSOLE is not set: the runner reads the kernel's "
                "console on ttyAMA0"},
           Case{"CONFIG_ARM64=y\nCONFIG_SERIAL_AMBA_PL011=m\n"
                "CONFIG_SERIAL_AMBA_PL011_CONSOLE=y\nCONFIG_BLK_DEV_INITRD=y\n",
                "CONFIG_SERIAL_AMBA_PL011 is module"},
           Case{"CONFIG_ARM64=y\nCONFIG_SERIAL_AMBA_PL011=y\nCONFIG_SERIAL_AMBA_PL011_CONSOLE=y\n",
                "CONFIG_BLK_DEV_INITRD is not set: the guest comes to the kernel as an initramfs"},
           Case{arm64 + "CONFIG_HVC_DCC=y\n", "CONFIG_HVC_DCC is built in: its console oopses"},
           Case{arm64 + std::string(gki_line) + "CONFIG_CMDLINE_FORCE=y\n",
                "CONFIG_CMDLINE_FORCE is built in: the kernel ignores the command line QEMU"},
       }) {
    const auto machine = machine_of(text);
    ASSERT_FALSE(machine) << text;
    // A substring search, so a case can give just the option, its state and the start of the
    // reason.
    EXPECT_NE(machine.error().find(error), std::string::npos) << machine.error();
  }
}

}  // namespace
}  // namespace vm
