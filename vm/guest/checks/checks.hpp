// The checks the guest runs against the loaded module, and the files the
// host puts beside /init for them.
#pragma once

#include <cstdint>
#include <string_view>

#include "checks/taint.hpp"
#include "protocol.hpp"
#include "workload/reports.hpp"

namespace guest {

inline constexpr std::string_view ramglance_module = "/ramglance.ko";
inline constexpr std::string_view squatter_module = "/proc_squatter.ko";
inline constexpr std::string_view withholder_module = "/ram_withholder.ko";
inline constexpr std::string_view scratch_disk = "/dev/vda";
// A ram disk the robust boot asks for, never written: reading it fills the
// page cache with nothing behind it.
inline constexpr std::string_view pressure_disk = "/dev/ram0";
using protocol::scratch_disk_bytes;

// The file itself: it exists, is a regular file and is read-only to all.
struct stat expect_report_file(const Report& report);

// Loading and the lifetime of the entries.
void module_loads();
void entries_created_in_order();
void unload_is_refused();
void second_load_fails_cleanly();
void squatter_holds_meminfo_sw();
void module_loads_beside_squatter();
void other_entries_created_beside_squatter();
// The running kernel's taint, as expect_taint_within judges it.
void kernel_taint_within(std::uint64_t allowed_flags);

// Reading the files.
void lines_match_their_layout();
void byte_reads_rebuild_the_line();
void one_reading_per_open();
void nobody_reads_but_cannot_write();

// The numbers, against the kernel's own.
void first_readers_agree();
// The number ramglance.marketed_kib= on the kernel command line plans.
std::uint64_t planned_marketed_kib();
// meminfo_spec against it.
void marketed_size_is_the_planned_one();
void swap_shows_in_sf();
void anonymous_memory_shows_in_as();
void file_cache_shows_in_fc();
void values_match_meminfo();
// On a kernel with the multi-gen LRU.
void values_follow_lru_switches();
void spec_keeps_its_first_value();

}  // namespace guest
