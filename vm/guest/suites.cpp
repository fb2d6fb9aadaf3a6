#include "suites.hpp"

#include "checks/allocation_failure_checks.hpp"
#include "checks/checks.hpp"
#include "checks/client_checks.hpp"
#include "checks/gki_checks.hpp"
#include "checks/load_checks.hpp"
#include "checks/misuse_checks.hpp"
#include "checks/mm_checks.hpp"
#include "checks/pressure_checks.hpp"
#include "checks/reader_checks.hpp"
#include "checks/selinux_checks.hpp"
#include "checks/source_checks.hpp"
#include "protocol.hpp"

namespace guest {

namespace {

using name = protocol::check;

Check taint_check(std::uint64_t allowed_flags) {
  return {name::taint, [allowed_flags] { kernel_taint_within(allowed_flags); }};
}

const Check loads{name::loads, module_loads};
const Check marketed{name::marketed, marketed_size_is_the_planned_one};
const Check meminfo_source_marketed{name::meminfo_source_marketed,
                                    meminfo_source_marketed_is_the_planned_one};

const Check misuse{name::misuse, bad_input_gets_the_platforms_answer};
const Check passed_descriptor{name::passed_descriptor, passed_descriptor_reads_but_cannot_write};
const Check load{name::load, many_readers_agree_and_leak_nothing};
const Check pressure{name::reader_under_pressure, kept_open_reader_stays_exact_under_pressure};

const Check enforce{name::enforcing, [] { policy_loads_and_enforces(test_policy); }};

// What enforcing SELinux shows once the module and the policy are in, in
// the order `first` puts them in; `shell` adds the command in the shell's
// domain.
std::vector<Check> under_selinux(std::vector<Check> first, bool shell) {
  first.insert(first.end(),
               {
                   {name::shipped_labels, entries_carry_their_shipped_labels},
                   {name::meminfo_label, meminfo_keeps_its_own_label},
                   {name::app_reads, [] { domain_reads_exact_values(app_domain); }},
                   {name::service_reads, [] { domain_reads_exact_values(service_domain); }},
               });
  if (shell) first.push_back({name::shell_domain_command, shell_domain_runs_the_command});
  first.insert(first.end(), {
                                {name::barred_denied, barred_domain_is_denied_and_logged},
                                {name::still_enforcing, still_enforcing},
                                taint_check(taint_out_of_tree),
                            });
  return first;
}

// The main boot, with what `extra` adds before the taint.
std::vector<Check> main_checks(std::initializer_list<Check> extra) {
  std::vector<Check> checks{
      // Before the module is there, as on a device without it.
      {name::no_module_fallback, auto_reads_meminfo_without_the_module},
      loads,
      {name::created_in_order, entries_created_in_order},
      // The first read of meminfo_spec on a fresh module: it must come
      // before anything else reads that entry.
      {name::first_readers, first_readers_agree},
      marketed,
      meminfo_source_marketed,
      {name::layout, lines_match_their_layout},
      {name::byte_reads, byte_reads_rebuild_the_line},
      {name::one_reading_per_open, one_reading_per_open},
      {name::swap, swap_shows_in_sf},
      {name::anonymous, anonymous_memory_shows_in_as},
      {name::file_cache, file_cache_shows_in_fc},
      {name::values, values_match_meminfo},
      {name::meminfo_source_values, meminfo_source_agrees_with_the_module},
      {name::command_json, [] { command_json_matches_the_files(); }},
      {name::command_compare, [] { command_compare_agrees_with_meminfo(); }},
      {name::command_table_openmetrics, [] { command_table_and_openmetrics_fit(); }},
      {name::command_on_pressure, [] { command_fires_on_pressure(); }},
      {name::spec_cached, spec_keeps_its_first_value},
      {name::unload, unload_is_refused},
      {name::second_load, second_load_fails_cleanly},
      {name::non_root, nobody_reads_but_cannot_write},
  };
  checks.insert(checks.end(), extra);
  checks.push_back(taint_check(taint_out_of_tree));
  return checks;
}

const std::vector<Suite> all_suites{
    {protocol::suite::main, main_checks({})},
    // Booted with the options GKI's kernels build into their command line.
    {protocol::suite::main_gki, main_checks({
                                    {name::kfence_live, kfence_samples_every_500_ms},
                                    {name::cgroup_pressure_disabled, cgroup_pressure_is_disabled},
                                })},
    // One boot per capacity step: kept to what the step needs.
    {protocol::suite::memsize,
     {loads, marketed, meminfo_source_marketed, taint_check(taint_out_of_tree)}},
    {protocol::suite::robust,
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
    {protocol::suite::robust_debug,
     {
         {protocol::setup::clear_kmemleak, clear_kmemleak_baseline, true},
         loads,
         misuse,
         passed_descriptor,
         {name::failed_allocations, failed_allocations_fail_the_open_only},
         {name::reader_outlasts_failing_allocations, kept_open_reader_outlasts_failing_allocations},
         load,
         pressure,
         {name::no_leak, kmemleak_finds_nothing},
         taint_check(taint_out_of_tree),
     }},
    // A fresh guest, as idle as it gets, then the kernel's rules for
    // triggers.
    {protocol::suite::pressure,
     {
         loads,
         {name::idle_pressure, idle_guest_fires_no_trigger},
         {name::trigger_rules, triggers_follow_the_kernels_rules},
         {name::removed_cgroup, watch_on_a_removed_cgroup_fails},
         taint_check(taint_out_of_tree),
     }},
    {protocol::suite::psi_off,
     {loads, {name::no_psi, no_psi_is_a_clear_error}, taint_check(taint_out_of_tree)}},
    // The module loads before the policy, as first-stage init loads the
    // vendor ramdisk's modules, or after it, enforcing, as the modules of
    // vendor_dlkm load.
    {protocol::suite::selinux, under_selinux({loads, enforce}, true)},
    {protocol::suite::selinux_late, under_selinux({enforce, loads}, false)},
    // As on a device whose vendor policy lacks the shipped lines.
    {protocol::suite::selinux_unlabeled,
     {
         loads,
         {name::enforcing_unlabeled, [] { policy_loads_and_enforces(unlabeled_policy); }},
         {name::ramglance_plain_proc, ramglance_is_plain_proc},
         {name::eacces_fallback, meminfo_reader_falls_back_on_eacces},
         {name::still_enforcing, still_enforcing},
         taint_check(taint_out_of_tree),
     }},
    // Memory as Android's kernels manage it. The offline check reads
    // meminfo_spec first, with all memory online: nothing before it may.
    {protocol::suite::mm,
     {
         loads,
         {name::huge_pages, huge_pages_show_in_as},
         {name::memory_cgroup, cgroup_reader_reads_node_values},
         {name::cma, free_cma_counts_in_fr},
         {name::offline_memory, offline_memory_moves_the_totals},
         {name::lru_switch, values_follow_lru_switches},
         taint_check(taint_out_of_tree),
     }},
    // Creating the taken name makes proc warn, which taints the kernel W.
    {protocol::suite::squatter,
     {
         {protocol::setup::hold_meminfo_sw, squatter_holds_meminfo_sw, true},
         {name::beside_squatter, module_loads_beside_squatter},
         {name::others_beside_squatter, other_entries_created_beside_squatter},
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
