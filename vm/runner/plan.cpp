#include "plan.hpp"

#include <algorithm>
#include <vector>

#include "protocol.hpp"

namespace vm {

namespace {

using name = protocol::check;
using protocol::CheckName;

// 20 misuses of each of the four entries, as root and as another user.
const PlannedCheck misuse{name::misuse, PlannedCheck::Rows{protocol::bad_inputs, 160}};

// Under enforcing SELinux, with the module loaded before the policy or
// after it.
std::vector<PlannedCheck> selinux_plan(bool module_first) {
  std::vector<PlannedCheck> checks{{name::enforcing}};
  checks.insert(module_first ? checks.begin() : checks.end(), {name::loads});
  for (const CheckName& check :
       {name::shipped_labels, name::meminfo_label, name::app_reads, name::service_reads})
    checks.push_back({check});
  if (module_first) checks.push_back({name::shell_domain_command});
  for (const CheckName& check : {name::barred_denied, name::still_enforcing, name::taint})
    checks.push_back({check});
  return checks;
}

// One row of the table below. `suite` is the text a Boot carries in its own `suite` field.
struct SuitePlan {
  std::string_view suite;
  std::vector<PlannedCheck> checks;
};

// The main boot's checks, with those `extra` adds before the taint.
std::vector<PlannedCheck> main_plan(std::initializer_list<CheckName> extra) {
  std::vector<PlannedCheck> checks;
  for (const CheckName& check : {name::no_module_fallback,
                                 name::loads,
                                 name::created_in_order,
                                 name::first_readers,
                                 name::marketed,
                                 name::meminfo_source_marketed,
                                 name::layout,
                                 name::byte_reads,
                                 name::one_reading_per_open,
                                 name::swap,
                                 name::anonymous,
                                 name::file_cache,
                                 name::values,
                                 name::meminfo_source_values,
                                 name::command_json,
                                 name::command_compare,
                                 name::command_table_openmetrics,
                                 name::command_on_pressure,
                                 name::spec_cached,
                                 name::unload,
                                 name::second_load,
                                 name::non_root})
    checks.push_back({check});
  for (const CheckName& check : extra) checks.push_back({check});
  checks.push_back({name::taint});
  return checks;
}

// Defined after `misuse` and the helper functions, since objects in a file are initialised in the
// order they are defined and this one copies `misuse` into both robustness plans. Its 160 rows are
// 20 misuses times 4 entries times 2 users. The debug plan is the plain robustness plan with three
// checks added: two on failed allocations before the load, and the one for leaks just before the
// taint.
const std::vector<SuitePlan> plans{
    {protocol::suite::main, main_plan({})},
    {protocol::suite::main_gki, main_plan({name::kfence_live, name::cgroup_pressure_disabled})},
    {protocol::suite::memsize,
     {{name::loads}, {name::marketed}, {name::meminfo_source_marketed}, {name::taint}}},
    {protocol::suite::robust,
     {{name::loads},
      misuse,
      {name::passed_descriptor},
      {name::load},
      {name::reader_under_pressure},
      {name::taint}}},
    {protocol::suite::robust_debug,
     {{name::loads},
      misuse,
      {name::passed_descriptor},
      {name::failed_allocations},
      {name::reader_outlasts_failing_allocations},
      {name::load},
      {name::reader_under_pressure},
      {name::no_leak},
      {name::taint}}},
    {protocol::suite::pressure,
     {{name::loads},
      {name::idle_pressure},
      {name::trigger_rules},
      {name::removed_cgroup},
      {name::taint}}},
    {protocol::suite::psi_off, {{name::loads}, {name::no_psi}, {name::taint}}},
    {protocol::suite::selinux, selinux_plan(true)},
    {protocol::suite::selinux_late, selinux_plan(false)},
    {protocol::suite::selinux_unlabeled,
     {{name::loads},
      {name::enforcing_unlabeled},
      {name::ramglance_plain_proc},
      {name::eacces_fallback},
      {name::still_enforcing},
      {name::taint}}},
    {protocol::suite::mm,
     {{name::loads},
      {name::huge_pages},
      {name::memory_cgroup},
      {name::cma},
      {name::offline_memory},
      {name::lru_switch},
      {name::taint}}},
    {protocol::suite::squatter,
     {{name::beside_squatter}, {name::others_beside_squatter}, {name::taint}}},
};

}  // namespace

// Names must match exactly, so the main suite and its GKI form stay separate. The span points into
// the table, which lives as long as the program, so callers may keep it without a copy.
std::span<const PlannedCheck> planned_checks(std::string_view suite) {
  for (const SuitePlan& plan : plans)
    if (plan.suite == suite) return plan.checks;
  return {};
}

std::vector<std::string_view> module_options() {
  std::vector<std::string_view> options;
  const auto add = [&](const protocol::Needs& needs) {
    for (const protocol::Need& need : needs)
      if (need.module_will_do) options.push_back(need.option);
  };
  for (const protocol::SuiteNeeds& suite : protocol::suite_needs) add(suite.needs);
  for (const SuitePlan& plan : plans)
    for (const PlannedCheck& check : plan.checks) add(check.name.needs());
  std::ranges::sort(options);
  const auto [first, last] = std::ranges::unique(options);
  options.erase(first, last);
  return options;
}

}  // namespace vm
