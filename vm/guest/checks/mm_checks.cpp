// Each check reads the reports against /proc/meminfo while memory moves the
// way Android's kernels move it.
#include "checks/mm_checks.hpp"

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "tap.hpp"
#include "workload/cgroup.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_load.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// In madvise mode a plain mapping stays on small pages, so huge pages
// showing at all means the madvise reached them.
void huge_pages_show_in_as() {
  constexpr std::uint64_t touched_kib = 64 * kib_per_mib;
  const std::string mode = trimmed(read_file("/sys/kernel/mm/transparent_hugepage/enabled"));
  if (mode.find("[madvise]") == std::string::npos)
    fail(cat("transparent huge pages are not in madvise mode: ", mode));
  const Meminfo before = Meminfo::read();
  const std::uint64_t as_before = read_field(anon_field);
  TouchedAnonymousMemory touched(touched_kib * 1024, true);
  const std::uint64_t as_after = read_field(anon_field);
  const Meminfo after = Meminfo::read();
  expect_rise("AnonHugePages", before.kib("AnonHugePages"), after.kib("AnonHugePages"), touched_kib,
              "touching 64 MiB of MADV_HUGEPAGE memory");
  expect_rise(anon_field.label, as_before, as_after, touched_kib,
              "touching 64 MiB of MADV_HUGEPAGE memory");
}

// Android runs each app and service in a memory cgroup of its own; what the
// reports show is the node's memory all the same, as /proc/meminfo is.
void cgroup_reader_reads_node_values() {
  constexpr std::uint64_t max_bytes = std::uint64_t{16} << 20;
  constexpr std::uint64_t charged_kib = 4 * kib_per_mib;
  const MemoryCgroup cgroup("ramglance-reader", max_bytes);
  run_in_child("the reader in its cgroup", [&] {
    cgroup.enter();
    const TouchedAnonymousMemory charged(charged_kib * 1024);
    const std::uint64_t current = std::stoull(cgroup.read("memory.current"));
    if (current < charged_kib * 1024)
      fail(cat("memory.current is ", current, " bytes with ", charged_kib,
               " kB touched inside: the reader is not charged to its cgroup"));
    const std::uint64_t free_kib = expect_line_follows_meminfo(ramglance_report).at(0);
    expect_line_follows_meminfo(swap_report);
    const std::uint64_t total_kib = expect_line_follows_meminfo(size_report).at(0);
    for (auto [label, kib] : {std::pair{"Fr", free_kib}, std::pair{"meminfo_size", total_kib}})
      if (kib * 1024 <= max_bytes)
        fail(cat(label, " is ", kib, " kB, within the cgroup's memory.max of ", max_bytes,
                 " bytes"));
  });
}

// MemFree counts the free pages of the CMA area, which serve movable
// allocations until a device claims them: Fr must too.
void free_cma_counts_in_fr() {
  const Meminfo meminfo = Meminfo::read();
  expect_equal("CmaTotal with cma= on the command line", protocol::cma_bytes >> 10,
               meminfo.kib("CmaTotal"));
  const std::uint64_t cma_free = meminfo.kib("CmaFree");
  if (cma_free < (protocol::cma_bytes >> 10) / 2)
    fail(cat("CmaFree is only ", cma_free, " kB of ", meminfo.kib("CmaTotal"),
             " kB: too little to tell Fr with it from Fr without it"));
  const std::uint64_t free_kib = expect_line_follows_meminfo(ramglance_report).at(0);
  note(cat("Fr ", free_kib, " kB with CmaFree ", cma_free, " kB; MemFree less CmaFree was ",
           meminfo.kib("MemFree") - cma_free, " kB"));
}

namespace {

constexpr std::string_view memory_blocks = "/sys/devices/system/memory";

std::string block_file(const std::string& block, std::string_view file) {
  return cat(memory_blocks, '/', block, '/', file);
}

// The memory blocks online in the movable zone: on this machine, those the
// virtio-mem device plugged in.
std::vector<std::string> movable_blocks() {
  std::vector<std::string> blocks;
  DIR* dir = opendir(std::string(memory_blocks).c_str());
  if (!dir) fail_errno(cat("opendir ", memory_blocks));
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with("memory") || name.find_first_not_of("0123456789", 6) != name.npos)
      continue;
    if (trimmed(read_file(block_file(name, "state"))) == "online" &&
        trimmed(read_file(block_file(name, "valid_zones"))) == "Movable")
      blocks.push_back(name);
  }
  closedir(dir);
  return blocks;
}

std::uint64_t block_bytes() {
  return std::stoull(read_file(cat(memory_blocks, "/block_size_bytes")), nullptr, 16);
}

// The device plugs its memory in after the guest has started.
std::vector<std::string> plugged_blocks() {
  const std::uint64_t wanted = protocol::hotplugged_bytes / block_bytes();
  // A busy host's emulated guest may take long: only a device that never plugs waits it out.
  constexpr auto patience = std::chrono::seconds(120);
  for (const auto deadline = std::chrono::steady_clock::now() + patience;;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    std::vector<std::string> blocks = movable_blocks();
    if (blocks.size() == wanted) return blocks;
    if (std::chrono::steady_clock::now() >= deadline)
      fail(cat(blocks.size(), " movable memory blocks online after ", patience.count(), " s, not ",
               wanted));
  }
}

// MemTotal as `what` left it: `expected` kB, meminfo_size equal to it, Fr
// and Av within /proc/meminfo around them, and meminfo_spec still `spec`.
void expect_totals(std::string_view what, std::uint64_t expected, std::uint64_t spec) {
  expect_equal(cat("MemTotal ", what), expected, Meminfo::read().kib("MemTotal"));
  expect_equal(cat("meminfo_size ", what), expected,
               expect_line_follows_meminfo(size_report).at(0));
  expect_line_follows_meminfo(ramglance_report);
  expect_equal(cat("meminfo_spec ", what), spec, read_field(spec_field));
}

void write_each(const std::vector<std::string>& blocks, std::string_view file,
                std::string_view text) {
  for (const std::string& block : blocks) write_file(block_file(block, file), text);
}

// Onlined without a zone, a block lands in the kernel's zone once the
// movable zone has shrunk away; it is put back where it came from.
constexpr std::string_view back_in_movable = "online_movable";

// Brings the blocks back online however the check ends.
struct BackOnline {
  const std::vector<std::string>& blocks;
  ~BackOnline() {
    for (const std::string& block : blocks) try {
        write_file(block_file(block, "state"), back_in_movable);
      } catch (const std::exception&) {
        // online already, or the check has failed on it
      }
  }
};

}  // namespace

// The first read of meminfo_spec in the boot comes here, with the plugged
// memory online, which takes the total past a capacity step.
void offline_memory_moves_the_totals() {
  const std::vector<std::string> blocks = plugged_blocks();
  const std::uint64_t spec = read_field(spec_field);
  const std::uint64_t total = Meminfo::read().kib("MemTotal");
  const std::uint64_t offline_kib = blocks.size() * block_bytes() / 1024;
  const BackOnline back_online{blocks};
  write_each(blocks, "online", "0");
  expect_totals(cat("with ", blocks.size(), " blocks offline"), total - offline_kib, spec);
  write_each(blocks, "state", back_in_movable);
  expect_totals("with the blocks online again", total, spec);
  note(cat("MemTotal went from ", total, " to ", total - offline_kib, " kB and back, meminfo_spec ",
           "stayed ", spec, " KB"));
}

}  // namespace guest
