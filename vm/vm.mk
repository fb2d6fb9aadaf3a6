# The VM bench, included by the top-level Makefile:
#
#   make check-vm     boot the test kernel in QEMU for every boot of the
#                     bench and check the module end to end
#   make demo         boot once and show the four files beside /proc/meminfo
#
# VM_MODULE_DIR points the bench at another copy of the module's sources
# (a Kbuild with the C files), to see that the checks catch a broken one.

VM_VARIANT ?= arm64
VM_MODULE_DIR ?= $(CURDIR)
VM_TIMEOUT ?= 120
# Extra ramglance-vm arguments, e.g. VM_ARGS='--boot main'.
VM_ARGS ?=

VM_HOST_BUILD ?= build/host
VM_GUEST_BUILD := build/guest-arm64
VM_WORK := build/vm/$(VM_VARIANT)
VM_RUNNER := $(VM_HOST_BUILD)/vm/runner/ramglance-vm
VM_GUEST := $(VM_GUEST_BUILD)/vm/guest/ramglance-guest
VM_TEST_MODULES := proc_squatter ram_withholder

.PHONY: check-vm demo vm-guest vm-runner

vm-guest: deps
	@test -f $(VM_GUEST_BUILD)/CMakeCache.txt || \
		cmake -S . -B $(VM_GUEST_BUILD) -DCMAKE_BUILD_TYPE=Release \
			-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
	@cmake --build $(VM_GUEST_BUILD) --target ramglance-guest -j$$(nproc)

vm-runner: deps
	@test -f $(VM_HOST_BUILD)/CMakeCache.txt || \
		cmake -S . -B $(VM_HOST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(VM_HOST_BUILD) --target ramglance-vm -j$$(nproc)

# The kernel, the module and the test modules are built (or found in the
# cache) on every run; their scripts print where the results are.
define vm_boot
	@set -e; \
	kernel=$$(scripts/kernel $(VM_VARIANT)); \
	image=$$(. vm/kernel/variants/$(VM_VARIANT) && echo "$$image"); \
	modules="--module $$(scripts/build-module $(VM_VARIANT) $(VM_MODULE_DIR))"; \
	for test_module in $(VM_TEST_MODULES); do \
		modules="$$modules --module $$(scripts/build-module $(VM_VARIANT) vm/modules/$$test_module)"; \
	done; \
	$(VM_RUNNER) --variant $(VM_VARIANT) --kernel $$kernel/$$image \
		--guest $(VM_GUEST) $$modules --work $(VM_WORK) --timeout $(VM_TIMEOUT) $(1)
endef

check-vm: vm-guest vm-runner
	$(call vm_boot,$(VM_ARGS))

demo: vm-guest vm-runner
	$(call vm_boot,--demo)
