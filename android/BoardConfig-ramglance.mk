# The lines a device's BoardConfig.mk gains to ship ramglance in its
# vendor_dlkm partition (or, without one, vendor). TARGET_KERNEL_DIR is
# wherever the device keeps its kernel's build, ramglance.ko among it.

# Installs it as /vendor_dlkm/lib/modules/ramglance.ko (/vendor/lib/modules/
# without vendor_dlkm), with depmod's files beside it.
BOARD_VENDOR_KERNEL_MODULES += $(TARGET_KERNEL_DIR)/ramglance.ko

# The load list, modules.load in the same folder: ramglance depends on no
# other module, so its place in the list does not matter. Needed only when
# the device names its load list; by default every module above is in it.
BOARD_VENDOR_KERNEL_MODULES_LOAD += ramglance.ko

# Or, to have first-stage init load it from the vendor ramdisk (vendor_boot,
# /lib/modules/ and its modules.load), before any partition is mounted and
# before the SELinux policy is loaded, in place of the two lines above:
#   BOARD_VENDOR_RAMDISK_KERNEL_MODULES += $(TARGET_KERNEL_DIR)/ramglance.ko
#   BOARD_VENDOR_RAMDISK_KERNEL_MODULES_LOAD += ramglance.ko

# The sepolicy: this repository's android/sepolicy, where it sits in the
# device's tree.
BOARD_VENDOR_SEPOLICY_DIRS += vendor/ramglance/android/sepolicy
