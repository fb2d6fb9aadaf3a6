#include "suites.hpp"

#include "checks.hpp"
#include "client_checks.hpp"
#include "reader_checks.hpp"
#include "robustness_checks.hpp"
#include "selinux_checks.hpp"

namespace guest {

namespace {

Check taint_check(std::uint64_t allowed_flags) {
  return {"the kernel is tainted by nothing but what is expected",
          [allowed_flags] { kernel_taint_within(allowed_flags); }};
}

const Check loads{"the module loads, silently, and creates no entry before", module_loads};
// The first read of meminfo_spec on a fresh module: it must come before
// anything else reads that entry.
const Check race{"racing first readers on every CPU read the same marketed size",
                 first_readers_agree};
const Check marketed{"meminfo_spec is MemTotal rounded to a marketed size",
                     marketed_size_matches_memtotal};

const Check misuse{
    "every misuse, as root and as another user, gets the platform's answer and leaves every value"
    " exact",
    bad_input_gets_the_platforms_answer};
const Check passed_descriptor{
    "a descriptor passed to another user reads and cannot write, and every value stays exact",
    passed_descriptor_reads_but_cannot_write};
const Check load{"8 threads opening and reading each entry, pread loops beside: exact, no leak",
                 many_readers_agree_and_leak_nothing};
const Check pressure{
    "the kept-open reader's snapshots stay exact with zram swap full, page cache squeezed",
    kept_open_reader_stays_exact_under_pressure};

const Check enforce{"the test policy loads and SELinux enforces", policy_loads_and_enforces};

// What enforcing SELinux shows once the module and the policy are in, in
// the order `first` puts them in.
std::vector<Check> under_selinux(std::vector<Check> first) {
  first.insert(first.end(),
               {
                   {"each entry carries its label from the shipped genfs_contexts",
                    entries_carry_their_shipped_labels},
                   {"/proc/meminfo keeps the platform's label", meminfo_keeps_its_own_label},
                   {"a granted domain reads every entry, exact, and is denied nothing",
                    granted_domain_reads_exact_values},
                   {"an ungranted domain gets EACCES on every entry, each denial logged",
                    ungranted_domain_is_denied_and_logged},
                   {"SELinux is still enforcing", still_enforcing},
                   taint_check(taint_out_of_tree),
               });
  return first;
}

const std::vector<Suite> all_suites{
    {"main",
     {
         loads,
         {"the four entries are read-only regular files, created in order",
          entries_created_in_order},
         race,
         marketed,
         {"every line has its layout, byte for byte, and reading logs nothing",
          lines_match_their_layout},
         {"reading a byte at a time rebuilds the line, then end of file",
          byte_reads_rebuild_the_line},
         {"one reading per open: later reads continue it, reopening and seeking to 0 take anew",
          one_reading_per_open},
         {"Sf is 0 without swap, then follows SwapFree as pages go out to zram swap",
          swap_shows_in_sf},
         {"touching 64 MiB of anonymous memory raises As by as much", anonymous_memory_shows_in_as},
         {"reading a 64 MiB disk raises Fc by as much", file_cache_shows_in_fc},
         {"with tens of MiB on each LRU list and on swap, every live field agrees with "
          "/proc/meminfo around it",
          values_match_meminfo},
         {"ramglance --json gives the files' totals", command_json_matches_the_files},
         {"ramglance --compare agrees with /proc/meminfo", command_compare_agrees_with_meminfo},
         {"meminfo_spec keeps its first value when MemTotal shrinks", spec_keeps_its_first_value},
         {"unloading is refused and the entries stay", unload_is_refused},
         {"a second load fails with EEXIST and the first copy keeps working",
          second_load_fails_cleanly},
         {"a non-root user reads every entry and cannot open one for writing",
          nobody_reads_but_cannot_write},
         taint_check(taint_out_of_tree),
     }},
    {"memsize", {loads, race, marketed, taint_check(taint_out_of_tree)}},
    {"robust",
     {
         loads,
         misuse,
         passed_descriptor,
         load,
         pressure,
         taint_check(taint_out_of_tree),
     }},
    // Leaks are looked for last, once every other check has had its chance
    // to leave one behind.
    {"robust-debug",
     {
         {"kmemleak starts from a clean slate", clear_kmemleak_baseline},
         loads,
         misuse,
         passed_descriptor,
         {"each allocation of a read failing in turn, by fail-nth and by task filter, reaches the"
          " module's open, which fails with ENOMEM",
          failed_allocations_fail_the_open_only},
         {"the kept-open reader's snapshots stay exact with every allocation failing",
          kept_open_reader_outlasts_failing_allocations},
         load,
         pressure,
         {"kmemleak finds no leak", kmemleak_finds_nothing},
         taint_check(taint_out_of_tree),
     }},
    // The module loads before the policy, as first-stage init loads the
    // vendor ramdisk's modules, or after it, enforcing, as the modules of
    // vendor_dlkm load.
    {"selinux", under_selinux({loads, enforce})},
    {"selinux-late", under_selinux({enforce, loads})},
    // Creating the taken name makes proc warn, which taints the kernel W.
    {"squatter",
     {
         {"a test module holds /proc/meminfo_sw", squatter_holds_meminfo_sw},
         {"the module loads with one of its names taken", module_loads_beside_squatter},
         {"the other three entries are created", other_entries_created_beside_squatter},
         taint_check(taint_out_of_tree | taint_warning),
     }},
};

}  // namespace

const Suite* find_suite(std::string_view name) {
  for (const Suite& suite : all_suites)
    if (suite.name == name) return &suite;
  return nullptr;
}

}  // namespace guest
