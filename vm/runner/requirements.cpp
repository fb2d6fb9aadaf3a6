#include "requirements.hpp"

#include <algorithm>
#include <ostream>

#include "plan.hpp"
#include "protocol.hpp"

namespace vm {

namespace {

using kconfig::State;

bool met(const protocol::Need& need, const kconfig::Config& config) {
  const State state = config.state(need.option);
  return state == State::built_in || (state == State::module && need.module_will_do);
}

// The reason the guest gives for `unmet` (protocol::skip_reason), the one
// shown, with each option's state: "needs CONFIG_A (not set), ...", and
// the options themselves.
struct Reasons {
  std::string guest, shown;
  std::vector<std::string_view> options;
};

Reasons reasons(std::span<const protocol::Need> unmet, const kconfig::Config& config) {
  std::vector<std::string_view> options;
  std::vector<std::string> shown;
  for (const protocol::Need& need : unmet) {
    options.push_back(need.option);
    shown.push_back(std::string(need.option) + " (" +
                    std::string(kconfig::describe(config.state(need.option))) + ")");
  }
  return {protocol::skip_reason(options),
          protocol::skip_reason(std::vector<std::string_view>(shown.begin(), shown.end())),
          options};
}

std::vector<protocol::Need> unmet_of(const protocol::Needs& needs, const kconfig::Config& config) {
  std::vector<protocol::Need> unmet;
  for (const protocol::Need& need : needs)
    if (!met(need, config)) unmet.push_back(need);
  return unmet;
}

}  // namespace

BootPlan plan_boot(const Machine& machine, const Boot& boot, const kconfig::Config* config) {
  BootPlan plan{boot, std::nullopt, {}, ""};
  if (!config) return plan;
  const auto checks = planned_checks(boot.suite);
  const std::vector<protocol::Need> suite_unmet =
      unmet_of(protocol::needs_of_suite(boot.suite), *config);
  for (std::string_view arg : boot.without_builtin_args)
    if (std::ranges::find(machine.kernel_own_args, arg) != machine.kernel_own_args.end())
      plan.not_booted =
          "needs a kernel command line without " + std::string(arg) + " (CONFIG_CMDLINE)";
  std::vector<std::string_view> not_booted_for;
  if (!suite_unmet.empty()) {
    Reasons why = reasons(suite_unmet, *config);
    plan.not_booted = std::move(why.shown);
    not_booted_for = std::move(why.options);
  }
  if (plan.not_booted) {
    for (const PlannedCheck& check : checks)
      plan.skips.push_back({check.name.text(), "", *plan.not_booted, not_booted_for});
    return plan;
  }
  // The guest skips every check with a need among the options listed, so
  // the runner expects just that.
  std::vector<std::string_view> unmet;
  for (const PlannedCheck& check : checks)
    for (const protocol::Need& need : unmet_of(check.name.needs(), *config))
      if (std::ranges::find(unmet, need.option) == unmet.end()) unmet.push_back(need.option);
  for (const PlannedCheck& check : checks) {
    std::vector<protocol::Need> skipped_for;
    for (const protocol::Need& need : check.name.needs())
      if (std::ranges::find(unmet, need.option) != unmet.end()) skipped_for.push_back(need);
    if (skipped_for.empty()) continue;
    Reasons why = reasons(skipped_for, *config);
    plan.skips.push_back(
        {check.name.text(), std::move(why.guest), std::move(why.shown), std::move(why.options)});
  }
  for (std::string_view option : unmet) {
    if (!plan.unmet_options.empty()) plan.unmet_options += ',';
    plan.unmet_options += option;
  }
  return plan;
}

Verdict skipped_boot(const BootPlan& plan) {
  Verdict verdict;
  for (const ExpectedSkip& skip : plan.skips)
    verdict.checks.push_back({0, true, std::string(skip.check), {}, skip.reason});
  return verdict;
}

Verdict judge_planned(std::string_view console, const Machine& machine, const BootPlan& plan,
                      bool unsigned_module) {
  return judge_console(console, planned_checks(plan.boot.suite),
                       tolerated_reports(machine, plan.boot),
                       {.skips = plan.skips, .unsigned_module = unsigned_module});
}

void print_requirements(std::ostream& out, std::span<const BootPlan> plans,
                        const kconfig::Config& config) {
  struct Row {
    protocol::Need need;
    int skipped_checks = 0;
  };
  std::vector<Row> rows;
  const auto add = [&](const protocol::Need& need) -> Row& {
    for (Row& row : rows)
      if (row.need.option == need.option) {
        row.need.module_will_do = row.need.module_will_do && need.module_will_do;
        return row;
      }
    return rows.emplace_back(Row{need});
  };
  for (const BootPlan& plan : plans) {
    for (const protocol::Need& need : protocol::needs_of_suite(plan.boot.suite)) add(need);
    for (const PlannedCheck& check : planned_checks(plan.boot.suite))
      for (const protocol::Need& need : check.name.needs()) add(need);
  }
  for (const BootPlan& plan : plans)
    for (const ExpectedSkip& skip : plan.skips)
      for (std::string_view option : skip.options)
        for (Row& row : rows)
          if (row.need.option == option) ++row.skipped_checks;
  out << "Kernel options the checks need:\n";
  for (const Row& row : rows) {
    const State state = config.state(row.need.option);
    std::string line = "  CONFIG_" + std::string(row.need.option);
    line += std::string(std::max<std::size_t>(36, line.size() + 1) - line.size(), ' ');
    if (met(row.need, config)) {
      line += state == State::module ? "module" : "built in";
    } else {
      line += state == State::module ? "missing (a module, needed built in)" : "missing";
      line += ": " + std::to_string(row.skipped_checks) +
              (row.skipped_checks == 1 ? " check skipped" : " checks skipped");
    }
    out << line << '\n';
  }
}

}  // namespace vm
