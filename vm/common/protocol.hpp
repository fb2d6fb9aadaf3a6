// What the test guest and the host runner both rely on: the kernel
// parameters the runner sets, the lines the guest frames its output with,
// the scratch disk, the names of the suites and their checks with the
// kernel options each needs, how a check is skipped, and the bench's
// suites and figures. The runner's plan of each boot (vm/runner/plan.cpp)
// names the checks it expects from here, so a check the guest leaves out,
// doubles or spells another way fails the boot.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// Kernel parameters: the suite the guest runs, and for a boot that checks
// the marketed size, the number meminfo_spec must show.
inline constexpr std::string_view suite_parameter = "ramglance.suite";
inline constexpr std::string_view marketed_parameter = "ramglance.marketed_kib";
// The diagnostic under the check of that number that gives the MemTotal the
// guest saw, "MemTotal seen: N kB": the runner reads from it whether the
// boot's memory landed on the capacity step it aims at.
inline constexpr std::string_view total_seen = "MemTotal seen: ";
// The kernel options the host found the kernel without, comma-separated and
// without CONFIG_: the guest skips every check that needs one of them.
inline constexpr std::string_view unmet_parameter = "ramglance.unmet";
// The serial port the guest writes its lines to (ttyAMA0, ttyS0), for a
// kernel whose own command line sends /dev/console elsewhere.
inline constexpr std::string_view console_parameter = "ramglance.console";

// The modules the checks need of a kernel that builds them as modules: the
// files, in this folder or below it, and a list of them in load order,
// dependencies first, one path relative to the folder a line. The guest
// loads them before anything else, each with the NAME.KEY=VALUE
// parameters of the kernel command line that name it.
inline constexpr std::string_view kernel_modules_dir = "/kernel-modules";
inline constexpr std::string_view kernel_modules_list = "/kernel-modules/load";

// The guest's results are KTAP: this line first, then the plan.
inline constexpr std::string_view ktap_version = "KTAP version 1";
// The guest's last line of checks, a KTAP diagnostic, followed by how many
// of them failed. Kernel messages logged while the checks ran come after
// it, echoed.
inline constexpr std::string_view checks_done = "# ramglance-guest: checks done, failed ";
// An echoed kernel log record: the prefix, then "[CALLER] text".
inline constexpr std::string_view echoed = "kmsg: ";
// Records the guest could not echo because the kernel's log buffer had
// overwritten them; a count follows.
inline constexpr std::string_view log_lost = "ramglance-guest: kernel log records lost ";

// The guest frames its demo screen with these lines.
inline constexpr std::string_view demo_begin = "=== ramglance demo ===";
inline constexpr std::string_view demo_end = "=== end of demo ===";

// The host attaches a disk of this size as the guest's first virtio disk.
inline constexpr std::uint64_t scratch_disk_bytes = std::uint64_t{64} << 20;

// The memory a virtio-mem device plugs into a machine with Android's memory
// management, onlined movable so that it may go offline again.
inline constexpr std::uint64_t hotplugged_bytes = std::uint64_t{256} << 20;
// Its CMA area, given with cma=.
inline constexpr std::uint64_t cma_bytes = std::uint64_t{64} << 20;

// The one line a kernel logs for loading an out-of-tree module; the taint
// it stands for is the only one a boot may have.
inline constexpr std::string_view out_of_tree_notice =
    ": loading out-of-tree module taints kernel.";
// On a kernel that checks module signatures without requiring them, an
// unsigned module logs this and taints the kernel E as it loads: expected
// where the runner passes the parameter below (=1), a fault elsewhere.
inline constexpr std::string_view unsigned_module_notice =
    ": module verification failed: signature and/or required key missing - tainting kernel";
inline constexpr std::string_view unsigned_module_parameter = "ramglance.unsigned_module";

namespace suite {
inline constexpr std::string_view main = "main";
// The main suite of a kernel booted as GKI's are, with what it adds.
inline constexpr std::string_view main_gki = "main-gki";
inline constexpr std::string_view memsize = "memsize";
inline constexpr std::string_view robust = "robust";
inline constexpr std::string_view robust_debug = "robust-debug";
inline constexpr std::string_view squatter = "squatter";
inline constexpr std::string_view selinux = "selinux";
inline constexpr std::string_view selinux_late = "selinux-late";
// Under a policy without the shipped genfscon lines.
inline constexpr std::string_view selinux_unlabeled = "selinux-unlabeled";
inline constexpr std::string_view mm = "mm";
inline constexpr std::string_view demo = "demo";
inline constexpr std::string_view pressure = "pressure";
inline constexpr std::string_view psi_off = "psi-off";
}  // namespace suite

// A kernel option a check needs, named without CONFIG_: built in, or where
// `module_will_do`, built as a module, which the guest loads before the
// checks.
struct Need {
  std::string_view option;
  bool module_will_do = false;
  friend constexpr bool operator==(const Need&, const Need&) = default;
};
constexpr Need built_in(std::string_view option) { return {option, false}; }
constexpr Need built_in_or_module(std::string_view option) { return {option, true}; }

// The few options a check needs, each once; `+` joins two lists.
class Needs {
 public:
  constexpr Needs(std::initializer_list<Need> needs = {}) {
    for (const Need& need : needs) add(need);
  }
  constexpr Needs operator+(const Needs& more) const {
    Needs all = *this;
    for (const Need& need : more) all.add(need);
    return all;
  }
  constexpr const Need* begin() const { return needs_.data(); }
  constexpr const Need* end() const { return needs_.data() + count_; }
  constexpr bool empty() const { return count_ == 0; }

 private:
  // Past the capacity, a constant initialiser stops compiling.
  constexpr void add(const Need& need) {
    for (const Need& known : *this)
      if (known.option == need.option) return;
    if (count_ == needs_.size()) throw std::length_error("more needs than a check holds");
    needs_[count_++] = need;
  }
  std::array<Need, 8> needs_{};
  std::size_t count_ = 0;
};

// What several checks drive: zram swap, the scratch disk on virtio-pci, the
// two together as the value checks shape memory, hogs swapping inside a
// memory cgroup as the pressure checks do, and the debugfs knobs.
inline constexpr Needs zram_swap{built_in("SWAP"), built_in_or_module("ZRAM"),
                                 built_in_or_module("ZSMALLOC")};
inline constexpr Needs scratch_disk{built_in_or_module("VIRTIO_BLK"),
                                    built_in_or_module("VIRTIO_PCI")};
inline constexpr Needs shaped_memory = zram_swap + scratch_disk;
inline constexpr Needs psi{built_in("PSI")};
inline constexpr Needs hogs_in_a_cgroup = zram_swap + psi + Needs{built_in("MEMCG")};
// Aged through debugfs, to turn pages inactive.
inline constexpr Needs multi_gen_lru{built_in("LRU_GEN"), built_in("DEBUG_FS")};
inline constexpr Needs failslab{built_in("FAILSLAB"), built_in("FAULT_INJECTION_DEBUG_FS")};
inline constexpr Needs kmemleak{built_in("DEBUG_KMEMLEAK")};
inline constexpr Needs selinux{built_in("SECURITY_SELINUX")};

// The name of a check or a setup step, as the guest prints it and the
// runner's plan expects it, with the options it needs. Only the lists
// below make one, so neither side can name a check they do not define.
class CheckName {
 public:
  constexpr std::string_view text() const { return text_; }
  constexpr const Needs& needs() const { return needs_; }
  constexpr operator std::string_view() const { return text_; }
  friend constexpr bool operator==(const CheckName& a, const CheckName& b) {
    return a.text_ == b.text_;
  }
  friend constexpr bool operator==(const CheckName& name, std::string_view text) {
    return name.text_ == text;
  }

 private:
  friend struct check;
  friend struct setup;
  constexpr CheckName(std::string_view text, Needs needs = {}) : text_(text), needs_(needs) {}
  std::string_view text_;
  Needs needs_;
};

// Every check, by the text of its result line.
struct check {
  static constexpr CheckName loads{"the module loads, silently, and creates no entry before"};
  static constexpr CheckName created_in_order{
      "the four entries are read-only regular files, created in order"};
  static constexpr CheckName first_readers{
      "racing first readers on every CPU read the same marketed size"};
  static constexpr CheckName marketed{"meminfo_spec shows the marketed size planned for the boot"};
  static constexpr CheckName layout{
      "every line has its layout, byte for byte, and reading logs nothing"};
  static constexpr CheckName byte_reads{
      "reading a byte at a time rebuilds the line, then end of file"};
  static constexpr CheckName one_reading_per_open{
      "one reading per open: later reads continue it, reopening and seeking to 0 take anew"};
  static constexpr CheckName swap{
      "Sf is 0 without swap, then follows SwapFree as pages go out to zram swap", zram_swap};
  static constexpr CheckName anonymous{"touching 64 MiB of anonymous memory raises As by as much"};
  static constexpr CheckName file_cache{"reading a 64 MiB disk raises Fc by as much", scratch_disk};
  static constexpr CheckName values{
      "with tens of MiB on each LRU list and on swap, every live field agrees with /proc/meminfo"
      " around it",
      shaped_memory};
  static constexpr CheckName lru_switch{
      "with every list filled, each live field stays exact as the multi-gen LRU is turned off and"
      " on",
      shaped_memory + multi_gen_lru};
  static constexpr CheckName no_module_fallback{
      "without the module, --source auto reads /proc/meminfo and says so, in the library and in"
      " the shell user's ramglance, which alone exits 1"};
  static constexpr CheckName meminfo_source_marketed{
      "the /proc/meminfo source's marketed size is the one planned for the boot"};
  static constexpr CheckName meminfo_source_values{
      "with tens of MiB on each LRU list and on swap, the /proc/meminfo source's snapshot agrees"
      " with the module's around it",
      shaped_memory};
  static constexpr CheckName command_json{"ramglance --json gives the files' totals"};
  static constexpr CheckName command_compare{"ramglance --compare agrees with /proc/meminfo"};
  static constexpr CheckName command_table_openmetrics{
      "ramglance, exec'd as the shell user without capabilities: its table, and its --openmetrics"
      " file in a directory of its own, fit /proc/meminfo"};
  static constexpr CheckName command_on_pressure{
      "ramglance --on-pressure as the shell user fires on a 2 s window as memory hogs swap, its"
      " --poll 100ms lines follow within the window, and it exits 74 on some:150ms/1s",
      hogs_in_a_cgroup};
  static constexpr CheckName kfence_live{
      "KFENCE samples allocations every 500 ms, as GKI's kernels do",
      Needs{built_in("KFENCE"), built_in("DEBUG_FS")}};
  static constexpr CheckName cgroup_pressure_disabled{
      "booted with cgroup_disable=pressure, a cgroup's memory.pressure takes no trigger and says"
      " why, and /proc/pressure/memory takes one",
      Needs{built_in("MEMCG"), built_in("PSI")}};
  static constexpr CheckName spec_cached{
      "meminfo_spec keeps its first value when MemTotal shrinks"};
  static constexpr CheckName unload{"unloading is refused and the entries stay",
                                    Needs{built_in("MODULE_UNLOAD")}};
  static constexpr CheckName second_load{
      "a second load fails with EEXIST and the first copy keeps working"};
  static constexpr CheckName non_root{
      "a non-root user reads every entry and cannot open one for writing"};
  static constexpr CheckName taint{"the kernel is tainted by nothing but what is expected"};
  static constexpr CheckName beside_squatter{"the module loads with one of its names taken"};
  static constexpr CheckName others_beside_squatter{"the other three entries are created"};
  static constexpr CheckName misuse{
      "every misuse, as root and as another user, gets the platform's answer and leaves every value"
      " exact",
      shaped_memory};
  static constexpr CheckName passed_descriptor{
      "a descriptor passed to another user reads and cannot write, and every value stays exact",
      shaped_memory};
  static constexpr CheckName failed_allocations{
      "each allocation of a read failing in turn, by fail-nth and by task filter, reaches the"
      " module's open, which fails with ENOMEM",
      failslab};
  static constexpr CheckName reader_outlasts_failing_allocations{
      "the kept-open reader's snapshots stay exact with every allocation failing", failslab};
  static constexpr CheckName reader_under_pressure{
      "the kept-open reader's snapshots stay exact as reclaim swaps and drops page cache",
      hogs_in_a_cgroup + Needs{built_in_or_module("BLK_DEV_RAM")}};
  static constexpr CheckName idle_pressure{
      "an idle guest fires no pressure trigger within four windows", psi};
  static constexpr CheckName trigger_rules{
      "each pressure trigger gets the kernel's answer, as root, as another user, and on a file root"
      " opened",
      psi};
  static constexpr CheckName removed_cgroup{
      "a wait on a cgroup's memory.pressure fails with POLLERR once the cgroup is removed",
      psi + Needs{built_in("MEMCG")}};
  static constexpr CheckName no_psi{
      "booted with psi=0, the pressure watch and ramglance --on-pressure say there is no PSI", psi};
  static constexpr CheckName load{
      "8 threads opening and reading each entry, pread loops beside: exact, no leak"};
  static constexpr CheckName no_leak{"kmemleak finds no leak", kmemleak};
  static constexpr CheckName enforcing{"the test policy loads and SELinux enforces", selinux};
  static constexpr CheckName shipped_labels{
      "each entry carries its label from the shipped genfs_contexts", selinux};
  static constexpr CheckName meminfo_label{"/proc/meminfo keeps the platform's label", selinux};
  static constexpr CheckName app_reads{
      "an app allowed /proc/meminfo reads every entry, exact, denied nothing",
      selinux + shaped_memory};
  static constexpr CheckName service_reads{
      "a system service allowed /proc/meminfo reads every entry, exact, denied nothing",
      selinux + shaped_memory};
  static constexpr CheckName shell_domain_command{
      "in the shell's domain the ramglance binary's views and pressure event are right, denied"
      " nothing",
      selinux + hogs_in_a_cgroup};
  static constexpr CheckName barred_denied{
      "a domain denied /proc/meminfo gets EACCES on every entry, each denial logged", selinux};
  static constexpr CheckName still_enforcing{"SELinux is still enforcing", selinux};
  static constexpr CheckName enforcing_unlabeled{
      "the test policy without the shipped genfs_contexts loads and SELinux enforces", selinux};
  static constexpr CheckName ramglance_plain_proc{
      "without the shipped lines /proc/ramglance is plain proc, the other three /proc/meminfo's by"
      " prefix",
      selinux};
  static constexpr CheckName eacces_fallback{
      "a domain granted /proc/meminfo alone falls back under --source auto, in the library and in"
      " the ramglance binary, says EACCES, and is denied nothing but /proc/ramglance",
      selinux};
  static constexpr CheckName huge_pages{
      "anonymous memory on transparent huge pages raises As by its size",
      Needs{built_in("TRANSPARENT_HUGEPAGE")}};
  static constexpr CheckName memory_cgroup{
      "a reader in a small memory cgroup reads the node-wide values of /proc/meminfo",
      Needs{built_in("MEMCG")}};
  static constexpr CheckName cma{"free CMA pages count in Fr as they do in MemFree",
                                 Needs{built_in("CMA")}};
  static constexpr CheckName offline_memory{
      "memory blocks going offline and back move meminfo_size, Fr and Av with MemTotal, not"
      " meminfo_spec",
      Needs{built_in("MEMORY_HOTREMOVE"), built_in_or_module("VIRTIO_MEM")}};
};

// Steps that prepare the checks after them: they print no result, and one
// that fails makes the guest bail out.
struct setup {
  static constexpr CheckName clear_kmemleak{"clear kmemleak's list of earlier suspects", kmemleak};
  static constexpr CheckName hold_meminfo_sw{"load a test module that holds /proc/meminfo_sw"};
};

// The options of `needs` that `unmet`, a value of ramglance.unmet, lists,
// in the order of `needs`. A check with any is skipped.
inline std::vector<std::string_view> unmet_options(const Needs& needs, std::string_view unmet) {
  std::vector<std::string_view> listed;
  while (!unmet.empty()) {
    const std::size_t comma = unmet.find(',');
    listed.push_back(unmet.substr(0, comma));
    unmet = comma == std::string_view::npos ? "" : unmet.substr(comma + 1);
  }
  std::vector<std::string_view> options;
  for (const Need& need : needs)
    if (std::ranges::find(listed, need.option) != listed.end()) options.push_back(need.option);
  return options;
}

// A skipped check's result line is "ok N - NAME # SKIP REASON", the reason
// "needs CONFIG_A, CONFIG_B" for the unmet options.
inline constexpr std::string_view skip_directive = " # SKIP ";
inline std::string skip_reason(std::span<const std::string_view> unmet_options) {
  std::string reason = "needs";
  for (std::size_t i = 0; i < unmet_options.size(); ++i)
    reason.append(i == 0 ? " " : ", ").append("CONFIG_").append(unmet_options[i]);
  return reason;
}

// What a whole suite needs, beyond its checks' needs: a boot that lacks it
// is not booted.
struct SuiteNeeds {
  std::string_view suite;
  Needs needs;
};
inline constexpr SuiteNeeds suite_needs[] = {
    {suite::selinux, selinux}, {suite::selinux_late, selinux}, {suite::selinux_unlabeled, selinux},
    {suite::pressure, psi},    {suite::psi_off, psi},
};
constexpr Needs needs_of_suite(std::string_view suite) {
  for (const SuiteNeeds& entry : suite_needs)
    if (entry.suite == suite) return entry.needs;
  return {};
}

// A check's table of cases reports how many rows it ran with a
// diagnostic "count: WHAT N"; the plan says how many it must be.
inline constexpr std::string_view count_prefix = "count: ";
inline constexpr std::string_view bad_inputs = "bad inputs";

// The bench's boots run a benchmark in place of checks. The guest prints
// each figure as "bench: NAME VALUE", between a start and a done line, and
// ramglance-bench reads them by the names below; `figures` lists them all,
// and the host's tests hold its report to that list.
namespace bench {

inline constexpr std::string_view line_prefix = "bench: ";
inline constexpr std::string_view start = "bench: start";
inline constexpr std::string_view done = "bench: done";

// ramglance.suite=bench-MODE runs the benchmark MODE.
inline constexpr std::string_view suite_prefix = "bench-";
namespace suite {
// Instructions per call, for a boot under -icount shift=0.
inline constexpr std::string_view reads = "bench-reads";
// Reads per second with 1, 2, 4... readers, for a multi-threaded boot.
inline constexpr std::string_view scaling = "bench-scaling";
// Instructions per read of what walks the block devices, with the ram
// disks the boot has.
inline constexpr std::string_view block_devices = "bench-block-devices";
static_assert(reads.starts_with(suite_prefix) && scaling.starts_with(suite_prefix) &&
              block_devices.starts_with(suite_prefix));
}  // namespace suite

// A file under /proc and its figures read both ways: opened, read and
// closed each time, and read again at 0 through a descriptor kept open.
struct FileReads {
  std::string_view file;
  std::string_view open_read_close, pread;
};

namespace figure {
inline constexpr FileReads null_entry{"ramglance_null", "ramglance_null.open_read_close",
                                      "ramglance_null.pread"};
inline constexpr FileReads ramglance{"ramglance", "ramglance.open_read_close", "ramglance.pread"};
inline constexpr FileReads meminfo_sw{"meminfo_sw", "meminfo_sw.open_read_close",
                                      "meminfo_sw.pread"};
inline constexpr FileReads meminfo_size{"meminfo_size", "meminfo_size.open_read_close",
                                        "meminfo_size.pread"};
inline constexpr FileReads meminfo_spec{"meminfo_spec", "meminfo_spec.open_read_close",
                                        "meminfo_spec.pread"};
inline constexpr FileReads meminfo{"meminfo", "meminfo.open_read_close", "meminfo.pread"};
// The null entry and the module's four, as the reads boot reads them.
inline constexpr FileReads entries[] = {null_entry, ramglance, meminfo_sw, meminfo_size,
                                        meminfo_spec};
// What the scaling boot reads both ways.
inline constexpr FileReads scaled_files[] = {null_entry,   ramglance,    meminfo_sw,
                                             meminfo_size, meminfo_spec, meminfo};
// What the block-device boots read by pread.
inline constexpr FileReads block_device_files[] = {ramglance, meminfo_size, meminfo};

inline constexpr std::string_view version_read = "version.open_read_close";
// /proc/meminfo read and parsed by the client's read_meminfo, read by
// pread and parsed, and its text parsed alone.
inline constexpr std::string_view meminfo_parsed = "meminfo.parsed";
inline constexpr std::string_view meminfo_pread_parsed = "meminfo.pread_parsed";
inline constexpr std::string_view meminfo_parse = "meminfo.parse";
inline constexpr std::string_view sysinfo_call = "sysinfo";
inline constexpr std::string_view snapshot = "client.snapshot";
// The client's snapshot from its other source, /proc/meminfo kept open.
inline constexpr std::string_view meminfo_snapshot = "client.meminfo_snapshot";
inline constexpr std::string_view live_values = "client.live_values";
inline constexpr std::string_view client_parse = "client.parse";
inline constexpr std::string_view wait_fired = "pressure.wait_fired";
inline constexpr std::string_view poll_fired = "pressure.poll_fired";
inline constexpr std::string_view event_to_snapshot = "pressure.event_to_snapshot";
// Bursts after a pressure event, the client's from each source and one
// reading /proc/meminfo by hand; each has the figures burst_instructions and
// burst_reads.
inline constexpr std::string_view client_burst = "pressure_burst.client";
inline constexpr std::string_view client_meminfo_burst = "pressure_burst.client_meminfo";
inline constexpr std::string_view meminfo_burst = "pressure_burst.meminfo";
inline constexpr std::string_view idle_reads = "pressure_burst.idle_reads";
inline constexpr std::string_view burst_sleep = "pressure_burst.sleep";
// The scaling boot's controls besides its files.
inline constexpr std::string_view getppid_call = "getppid";
inline constexpr std::string_view user_loop = "user_loop";

inline std::string burst_instructions(std::string_view burst) {
  return std::string(burst) + ".instructions";
}
inline std::string burst_reads(std::string_view burst) { return std::string(burst) + ".reads"; }
// A scaling case's reads per second with `readers` readers.
inline std::string with_readers(std::string_view scaling_case, unsigned readers) {
  return std::string(scaling_case) + ".readers_" + std::to_string(readers);
}
// A read's instructions on a block-device boot with `disks` ram disks.
inline std::string with_ram_disks(unsigned disks, std::string_view read) {
  return "ram_disks_" + std::to_string(disks) + "." + std::string(read);
}
}  // namespace figure

// Every figure of the bench's boots: the reads boot's, the scaling boot's
// with each of `reader_counts`, and a block-device boot's with each of
// `ram_disk_counts`.
inline std::vector<std::string> figures(std::span<const unsigned> reader_counts,
                                        std::span<const unsigned> ram_disk_counts) {
  using namespace figure;
  std::vector<std::string> names;
  for (const FileReads& entry : entries) {
    names.emplace_back(entry.open_read_close);
    names.emplace_back(entry.pread);
  }
  for (const std::string_view name :
       {version_read, meminfo.open_read_close, meminfo.pread, meminfo_parsed, meminfo_pread_parsed,
        sysinfo_call, snapshot, meminfo_snapshot, live_values, wait_fired, poll_fired,
        event_to_snapshot, idle_reads, burst_sleep, meminfo_parse, client_parse})
    names.emplace_back(name);
  for (const std::string_view burst : {client_burst, client_meminfo_burst, meminfo_burst}) {
    names.push_back(burst_instructions(burst));
    names.push_back(burst_reads(burst));
  }
  std::vector<std::string_view> scaling_cases{getppid_call, user_loop};
  for (const FileReads& file : scaled_files) {
    scaling_cases.push_back(file.open_read_close);
    scaling_cases.push_back(file.pread);
  }
  for (const std::string_view scaling_case : scaling_cases)
    for (const unsigned readers : reader_counts)
      names.push_back(with_readers(scaling_case, readers));
  for (const unsigned disks : ram_disk_counts)
    for (const FileReads& file : block_device_files)
      names.push_back(with_ram_disks(disks, file.pread));
  return names;
}

}  // namespace bench

}  // namespace protocol
