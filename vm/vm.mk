# The VM bench, included by the top-level Makefile:
#
#   make check-vm     boot every kernel variant's test machines in QEMU,
#                     check the module end to end, and print the matrix
#   make demo         boot once and show the four files beside /proc/meminfo
#
# VM_VARIANTS=arm64 checks one variant (the names are the files in
# vm/kernel/variants). VM_MODULE_DIR points the bench at another copy of the
# module's sources (a Kbuild with the C files), to see that the checks catch
# a broken one.

VM_VARIANTS ?= arm64 arm64-6.12 arm64-16k x86_64-kcsan arm64-debug
# What demo (and bench) boots.
VM_VARIANT ?= arm64
VM_TIMEOUT ?= 600
# Extra ramglance-vm arguments, e.g. VM_ARGS='--boot main'.
VM_ARGS ?=
export VM_MODULE_DIR VM_TIMEOUT

VM_HOST_BUILD ?= build/host
export VM_HOST_BUILD
VM_RUNNER := $(VM_HOST_BUILD)/vm/runner/ramglance-vm
vm_arch = $(shell . vm/kernel/variants/$(1) && echo $$arch)
# One guest build per architecture the variants to be booted run on: the
# checks boot VM_VARIANTS, every other goal (demo, bench) VM_VARIANT alone.
vm_check_goals := check check-quick check-vm
VM_BOOTED = $(if $(filter $(vm_check_goals),$(MAKECMDGOALS)),$(VM_VARIANTS)) \
	$(if $(filter-out $(vm_check_goals),$(MAKECMDGOALS))$(if $(MAKECMDGOALS),,all),$(VM_VARIANT))
VM_GUEST_ARCHES = $(sort $(foreach variant,$(VM_BOOTED),$(call vm_arch,$(variant))))

.PHONY: check-vm check-kernel-proofs demo vm-guest vm-runner vm-kernels-background

# make check and check-quick start building the kernels they need at once,
# in the background, one at a time: a cold cache then builds them beside the
# host tests and the first boots instead of after them, and whatever is
# still building when its turn comes is waited for (scripts/kernel locks
# each build). Not niced: on a shared machine a niced build starves. Its
# log is build/kernels.log; a failed build there is tried again, loudly, in
# the foreground. The loop holds a lock on build/kernels.status while it
# runs, so that a variant whose boots must have the cores to themselves
# (boot_alone in its variant file) can wait for the last build, and writes
# its progress line into it, which every foreground wait for a kernel shows.
# Other variants' robust boots stop the loop while they run (ramglance-vm).
VM_KERNELS = $(shell scripts/check-module --variants) \
	$(if $(filter check,$(MAKECMDGOALS)),$(VM_VARIANTS) $(CHECK_KERNEL_DEVICES),$(VM_VARIANT))
VM_KERNELS_STATUS := build/kernels.status
export RAMGLANCE_KERNELS_STATUS := $(CURDIR)/$(VM_KERNELS_STATUS)
ifneq ($(filter check check-quick,$(MAKECMDGOALS)),)
host-build: vm-kernels-background
endif

# What is cold is said here, up front; the steps after it are shown the
# loop's line once it holds its lock, which it is given a moment to take.
vm-kernels-background: deps
	@mkdir -p build
	@if scripts/kernel-progress --plan $(VM_KERNELS); then \
		nohup flock -o $(VM_KERNELS_STATUS) scripts/kernel-progress --status $(VM_KERNELS_STATUS) \
			$(VM_KERNELS) >build/kernels.log 2>&1 </dev/null & \
		for tick in $$(seq 50); do \
			flock -n $(VM_KERNELS_STATUS) true 2>/dev/null || break; sleep 0.1; \
		done; \
	fi

# The arm64 guest runs the command that make device builds.
vm-guest: deps $(if $(filter arm64,$(VM_GUEST_ARCHES)),device)
	@set -e; for arch in $(VM_GUEST_ARCHES); do \
		dir=build/guest-$$arch; \
		case $$arch in arm64) triplet=aarch64-linux-gnu ;; *) triplet=$$arch-linux-gnu ;; esac; \
		test -f $$dir/CMakeCache.txt || \
			cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=Release \
				-DCMAKE_TOOLCHAIN_FILE=cmake/$$triplet.cmake >/dev/null; \
		$(call cmake-build,$$dir,--target ramglance-guest); \
	done

vm-runner: deps
	@test -f $(VM_HOST_BUILD)/CMakeCache.txt || \
		cmake -S . -B $(VM_HOST_BUILD) -DCMAKE_BUILD_TYPE=$(HOST_BUILD_TYPE) >/dev/null
	@$(call cmake-build,$(VM_HOST_BUILD),--target ramglance-vm)

# Every variant runs, whatever became of the one before; the matrix then
# shows them side by side. After each, the kernel's own reader of KTAP
# (kunit.py of the tree the variant was built from) must count its run's
# document and its passed boots' consoles as the runner counted them.
check-vm: vm-guest vm-runner
	@status=0; results=; \
	for variant in $(VM_VARIANTS); do \
		echo "=== $$variant ==="; \
		result=build/vm/$$variant/results.tsv; \
		rm -f $$result $${result%.tsv}.ktap; \
		if [ -n "$$(. vm/kernel/variants/$$variant && echo "$${boot_alone:-}")" ]; then \
			scripts/relay-progress "waiting for the kernels building in the background" \
				flock $(VM_KERNELS_STATUS) true; \
		fi; \
		scripts/vm-boot $$variant --results $$result $(VM_ARGS) || status=1; \
		[ ! -f $$result ] || scripts/ktap-agrees "$$(scripts/kernel --source $$variant)" \
			$$result build/vm/$$variant || status=1; \
		results="$$results $$result"; \
	done; \
	echo; echo "=== matrix ==="; \
	$(VM_RUNNER) --matrix $$results || status=1; \
	exit $$status

# make check runs make check-kernel as a user would, on builds scripts/kernel
# made, each handed over as its source tree and build directory: the gcc
# test kernel's (arm64-16k: the compiler found from a gcc build's .config)
# and one forcing module signatures, their main boot alone (check-vm boots
# all of arm64-16k's), and a device-shaped one's, every boot, with what it
# lacks skipped, then its main boot again with a signing key that is not
# there (/dev/null/ holds nothing): its modules load unsigned and taint the
# kernel (E), which must not fail the run. They are then one matrix.
# A kernel that is also a variant of the matrix must have run the checks
# of that variant's row (check-vm's last run) on the boots it booted.
# Each proof is KERNEL:BOOT (every boot when BOOT is empty), or
# KERNEL:BOOT:unsigned, which is also its column's suffix.
CHECK_KERNEL_DEVICES := arm64-device arm64-device-forced
CHECK_KERNEL_PROOFS := arm64-16k:main arm64-device: arm64-device:main:unsigned arm64-device-forced:main
# First, one short boot of a kernel that dies before /init, told to run an
# /init the initramfs does not have (KERNEL_ARGS): it must fail as the
# kernel's failure, in one line, with the checks its config skips still
# skipped and no planned check failed on its own, and its console must
# show the early console at work. It is in no matrix.
CHECK_KERNEL_UNSTARTED := arm64-device
unstarted_line := ^  not ok [0-9]* - never started: the kernel failed before it ran /init: the module was never loaded; .*Kernel panic

check-kernel-proofs: vm-guest vm-runner
	@status=0; results=; \
	name=$(CHECK_KERNEL_UNSTARTED)-unstarted log=build/check-kernel/$(CHECK_KERNEL_UNSTARTED)-unstarted.log; \
	echo "=== check-kernel on $$name, which dies before /init ==="; \
	mkdir -p build/check-kernel; \
	if ! build=$$(scripts/kernel-progress $(CHECK_KERNEL_UNSTARTED)) || \
		! src=$$(scripts/kernel --source $(CHECK_KERNEL_UNSTARTED)); then \
		status=1; \
	elif CHECK_KERNEL_NAME=$$name VM_ARGS="$(VM_ARGS) --boot main" scripts/check-kernel KERNEL_SRC=$$src O=$$build \
		KERNEL_ARGS=rdinit=/no-such-init >$$log 2>&1; then \
		echo "check-kernel-proofs: $$name passed: its boot was to die before /init"; status=1; \
	else \
		skips=$$(awk '/missing: [0-9]+ checks? skipped/ { for (i = 1; i < NF; i++) if ($$i == "missing:") n += $$(i + 1) } \
			END { print n + 0 }' $$log); \
		sed -n '/^FAIL\|^PASS\|^  not ok\|^vm:/p' $$log; \
		if [ "$$(grep -c '$(unstarted_line)' $$log)" != 1 ] || [ "$$(grep -c '^  not ok' $$log)" != 1 ] || \
			! grep -q "^vm: 0 passed, 1 failed, $$skips skipped" $$log; then \
			echo "check-kernel-proofs: the boot that died before /init is not one failure of the kernel's," \
				"told in one line, with the $$skips skips the table plans ($$log)"; \
			status=1; \
		elif ! grep -q 'bootconsole \[.*\] enabled' build/check-kernel/$$name/vm/main.console; then \
			echo "check-kernel-proofs: $$name booted without its early console (earlycon=)"; \
			status=1; \
		else \
			echo "check-kernel-proofs: $$name failed as it must: once, the kernel's failure, in one line"; \
		fi; \
	fi; \
	for proof in $(CHECK_KERNEL_PROOFS); do \
		kernel=$${proof%%:*} boot=$${proof#*:} unsigned=; \
		case $$boot in *:unsigned) boot=$${boot%:*} unsigned=-unsigned ;; esac; \
		name=$$kernel$$unsigned; \
		echo "=== check-kernel on $$name ==="; \
		build=$$(scripts/kernel-progress $$kernel) && src=$$(scripts/kernel --source $$kernel) && \
		CHECK_KERNEL_NAME=$$name VM_ARGS="$(VM_ARGS)$${boot:+ --boot $$boot}" \
			scripts/check-kernel KERNEL_SRC=$$src O=$$build \
			$${unsigned:+MODULE_SIG_KEY=/dev/null/signing_key.pem} || status=1; \
		results="$$results build/check-kernel/$$name/results.tsv"; \
		[ ! -f build/check-kernel/$$name/results.tsv ] || scripts/ktap-agrees "$$src" \
			build/check-kernel/$$name/results.tsv build/check-kernel/$$name/vm || status=1; \
		if [ -f build/vm/$$kernel/results.tsv ]; then \
			scripts/same-checks build/vm/$$kernel/results.tsv build/check-kernel/$$name/results.tsv || status=1; \
		fi; \
	done; \
	echo; echo "=== check-kernel matrix ==="; \
	$(VM_RUNNER) --matrix $$results || status=1; \
	exit $$status

demo: vm-guest vm-runner
	@scripts/vm-boot $(VM_VARIANT) --demo

# make bench: what a read of each entry costs, counted in instructions
# under -icount, how reads scale over 1, 2 and 4 vCPUs, and what 64 and 256
# ram disks add to the reads that walk the block devices, from five boots
# of the arm64 test kernel. It prints one table, with the client snapshot's
# targets met or missed, and writes the figures to build/bench/bench.csv.
# A boot that fails or leaves a figure out fails it; a figure that misses
# its target does not.
BENCH_WORK := build/bench

.PHONY: bench

bench: vm-guest vm-runner
	@$(call cmake-build,$(VM_HOST_BUILD),--target ramglance-bench)
	@set -e; \
	kernel=$$(scripts/kernel arm64); \
	image=$$(. vm/kernel/variants/arm64 && echo "$$image"); \
	ramglance=$$(scripts/build-module arm64 $(VM_MODULE_DIR)); \
	null_entry=$$(scripts/build-module arm64 vm/modules/null_entry); \
	$(VM_HOST_BUILD)/vm/runner/ramglance-bench --variant arm64 --kernel $$kernel/$$image \
		--guest build/guest-arm64/vm/guest/ramglance-guest \
		--module $$ramglance --module $$null_entry --work $(BENCH_WORK)
