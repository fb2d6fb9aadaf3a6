# The lines a device's BoardConfig.mk gains to ship ramglance in its
# vendor_dlkm (or, without one, vendor) partition. RAMGLANCE_KO is where
# the device's kernel build put the module built against its kernel.
RAMGLANCE_KO := $(TARGET_KERNEL_DIR)/ramglance.ko

# Installs it as /vendor_dlkm/lib/modules/ramglance.ko, and depmod's files
# beside it.
BOARD_VENDOR_KERNEL_MODULES += $(RAMGLANCE_KO)

# The load list, modules.load in the same folder: ramglance depends on no
# other module, so its place in the list does not matter. Only needed when
# the device names its load list; by default every module above is in it.
BOARD_VENDOR_KERNEL_MODULES_LOAD += ramglance.ko
