# SPDX-License-Identifier: GPL-2.0
#
# Building the module against a kernel tree (Kbuild, beside this file, says
# what to compile):
#
#   make [KERNEL_SRC=DIR] [O=DIR] [ARCH=arm64] [CROSS_COMPILE=PREFIX] [LLVM=1] modules
#   make [KERNEL_SRC=DIR] [INSTALL_MOD_PATH=DIR] modules_install
#   make [KERNEL_SRC=DIR] clean
#
# Developing ramglance (see README.md):
#
#   make demo          boot the test kernel in QEMU, load the module, show its files
#   make check         everything CI runs: host tests, module checks, VM tests
#   make check-quick   the same with the VM tests on the arm64 kernel alone
#   make check-host    host tests only, under ASan+UBSan and TSan too, and the
#                      fuzz targets' replay: the fast loop
#   make fuzz          fuzz each target for FUZZ_SECONDS (60), FUZZ_JOBS (1) at a time
#   make device        the ramglance command and library for an AArch64 device, static
#   make check-kernel KERNEL_SRC=DIR [O=DIR] [ARCH=A] [LLVM=L] [CROSS_COMPILE=P] [MODULE_SIG_KEY=FILE]
#                    [KNOWN_KERNEL_REPORTS=TITLE[;TITLE...]] [MTE=on|off] [KERNEL_ARGS=ARGS]
#                      the VM tests on a kernel built elsewhere: its source tree and
#                      build directory, as make modules takes them (docs/kernels.md);
#                      MTE=off boots a hardware-tag KASAN kernel without MTE,
#                      KERNEL_ARGS adds kernel arguments to every boot

KERNEL_SRC ?= /lib/modules/$(shell uname -r)/build

modules modules_install clean:
	$(MAKE) -C $(KERNEL_SRC) M=$(CURDIR) $@

BUILD := build
HOST_BUILD := $(BUILD)/host
SANITIZERS := asan=address,undefined tsan=thread
FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: modules modules_install clean deps check check-quick check-host check-module host-build \
	device fuzz fuzz-build check-kernel

# A step that runs for minutes while test kernels may be building in the
# background (vm/vm.mk): their progress is shown beside it.
beside-kernels = scripts/relay-progress "kernels building in the background"
# Builds quietly, its log shown only when it fails, and how long it has
# been at it once that is over 10 s: cmake-build DIR [ARGS].
cmake-build = scripts/progress --after 10 --log $(1)/build.log $(1) cmake --build $(1) -j$$(nproc) $(2)

deps:
	@scripts/install-deps

# The host suite builds the tree as a plain `cmake -S . -B build` does, in its default type;
# tests/check-build-types builds the client in the others.
HOST_BUILD_TYPE := Release

host-build: deps
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=$(HOST_BUILD_TYPE) >/dev/null
	@$(call cmake-build,$(HOST_BUILD))

# Each sanitizer build in a directory of its own.
check-host: host-build fuzz-build
	@$(beside-kernels) ctest --test-dir $(HOST_BUILD) --output-on-failure -j$$(nproc)
	@set -e; for pair in $(SANITIZERS); do \
		dir=$(BUILD)/$${pair%%=*}; \
		cmake -S . -B $$dir -DRAMGLANCE_SANITIZE=$${pair#*=} >/dev/null; \
		$(call cmake-build,$$dir); \
		$(beside-kernels) ctest --test-dir $$dir --output-on-failure -j$$(nproc); \
	done
	@$(beside-kernels) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j$$(nproc)

# The libFuzzer targets, built by clang: check-host replays their corpus and fuzzes each for a
# fixed number of runs from a fixed seed; fuzz fuzzes each for a while and reports what it found.
fuzz-build: deps
	@command -v clang++-16 >/dev/null || \
		{ echo "fuzz: clang++-16 is missing (scripts/install-deps installs it)" >&2; exit 1; }
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-16 \
		-DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@$(call cmake-build,$(FUZZ_BUILD))

fuzz: fuzz-build
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The kernels it builds against may be cold, or building in the background.
check-module: host-build
	@scripts/kernel-progress $$(scripts/check-module --variants) >/dev/null
	@$(beside-kernels) scripts/check-module $(HOST_BUILD)/tests/module/ramglance_ko_test
	@$(beside-kernels) scripts/check-modules-install

# A static AArch64 ramglance and libramglance_client.a, from Debian's cross toolchain: a static
# binary runs from /data/local/tmp on Android without the NDK, as the VM bench runs this one.
# A binary that needs a dynamic loader would find none there: refused. The binary is stripped
# for the device; ramglance.debug beside it keeps its symbols and line tables (-g changes no
# code) for symbolising a crash. It needs the cross toolchain and CMake alone, not the test
# stack of deps.
DEVICE_BUILD := $(BUILD)/device

device:
	@scripts/install-deps device
	@cmake -S client -B $(DEVICE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
		-DRAMGLANCE_SPLIT_DEBUG=ON \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake >/dev/null
	@$(call cmake-build,$(DEVICE_BUILD))
	@file $(DEVICE_BUILD)/ramglance $(DEVICE_BUILD)/ramglance.debug $(DEVICE_BUILD)/libramglance_client.a
	@file $(DEVICE_BUILD)/ramglance | grep -q 'ARM aarch64.*statically linked.*, stripped' || \
		{ echo "$(DEVICE_BUILD)/ramglance is no stripped static AArch64 executable" >&2; exit 1; }
	@file $(DEVICE_BUILD)/ramglance.debug | grep -q 'with debug_info' || \
		{ echo "$(DEVICE_BUILD)/ramglance.debug holds no debug information" >&2; exit 1; }

# Only the variables given are passed on: check-kernel reads the rest from the kernel's .config.
check-kernel: deps
	@scripts/check-kernel KERNEL_SRC=$(KERNEL_SRC) \
		$(foreach var,O ARCH LLVM CROSS_COMPILE MODULE_SIG_KEY MTE,$(if $($(var)),$(var)=$($(var)))) \
		$(foreach var,KNOWN_KERNEL_REPORTS KERNEL_ARGS,$(if $($(var)),"$(var)=$($(var))"))

check: check-host check-module check-vm check-kernel-proofs

# Day to day: everything, with the VM tests on the arm64 kernel alone.
check-quick: check-host check-module
	@$(MAKE) --no-print-directory check-vm VM_VARIANTS=arm64

# The VM bench: check-vm, demo and their parts. Building the module needs none of it.
-include vm/vm.mk
