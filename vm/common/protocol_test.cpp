// The names the guest prints and the runner plans come from protocol.hpp
// alone, and each carries the kernel options its check needs.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plan.hpp"
#include "tap.hpp"

namespace {

using protocol::CheckName;

// No text, literal or computed, becomes a check's name.
static_assert(!std::is_constructible_v<CheckName, const char*>);
static_assert(!std::is_constructible_v<CheckName, std::string_view>);
// Pairing the text with its needs does not get around the rule either.
static_assert(!std::is_constructible_v<CheckName, std::string_view, protocol::Needs>);
static_assert(!std::is_constructible_v<guest::Check, const char*, std::function<void()>>);
static_assert(!std::is_constructible_v<vm::PlannedCheck, const char*>);
// Shows that the refusal above is about the argument's type, and that a planned check can still be
// built from a real name.
static_assert(std::is_constructible_v<vm::PlannedCheck, CheckName>);

// Flattens needs into strings that compare in one step, so a test covers names, order and the
// module flag together. A need for ZRAM with module_will_do set becomes "ZRAM=m", one for SWAP
// without it stays "SWAP".
std::vector<std::string> options(const protocol::Needs& needs) {
  std::vector<std::string> names;
  for (const protocol::Need& need : needs)
    names.push_back(std::string(need.option) + (need.module_will_do ? "=m" : ""));
  return names;
}

TEST(Needs, JoinEachOptionOnceInOrder) {
  EXPECT_EQ((std::vector<std::string>{"SWAP", "ZRAM=m", "ZSMALLOC=m", "PSI", "MEMCG"}),
            options(protocol::hogs_in_a_cgroup));
  EXPECT_EQ((std::vector<std::string>{"SECURITY_SELINUX", "SWAP", "ZRAM=m", "ZSMALLOC=m", "PSI",
                                      "MEMCG"}),
            options(protocol::check::shell_domain_command.needs()));
  // Joining needs that the right-hand side already holds must change nothing, neither adding a
  // duplicate nor moving an option.
  EXPECT_EQ(options(protocol::shaped_memory),
            options(protocol::zram_swap + protocol::shaped_memory));
  EXPECT_TRUE(protocol::check::loads.needs().empty());
}

// ramglance.unmet's value against a check's needs: whole options only, in
// the check's order.
TEST(Needs, UnmetAreThoseTheParameterLists) {
  // ZRAM_WRITEBACK and MEMCG_SWAP begin with a needed option and PS begins one, so matching by
  // substring or prefix would fail the fourth case. The last case has empty items around MEMCG,
  // which must match nothing. "PSI,ZRAM" comes back as ZRAM, PSI because the needs set the order.
  const struct {
    std::string_view unmet;
    std::vector<std::string_view> options;
  } cases[] = {
      {"", {}},
      {"ZRAM", {"ZRAM"}},
      {"PSI,ZRAM", {"ZRAM", "PSI"}},
      {"ZRAM_WRITEBACK,PS,MEMCG_SWAP", {}},
      {",MEMCG,", {"MEMCG"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.options, protocol::unmet_options(protocol::hogs_in_a_cgroup, c.unmet)) << c.unmet;
  // With one option there must be no separator left over; with two, each carries its own CONFIG_
  // prefix.
  const std::vector<std::string_view> two{"ZRAM", "PSI"};
  EXPECT_EQ("needs CONFIG_ZRAM, CONFIG_PSI", protocol::skip_reason(two));
  EXPECT_EQ("needs CONFIG_ZRAM", protocol::skip_reason(std::span(two).first(1)));
}

TEST(Needs, OfASuite) {
  EXPECT_EQ(std::vector<std::string>{"SECURITY_SELINUX"},
            options(protocol::needs_of_suite(protocol::suite::selinux_late)));
  EXPECT_TRUE(protocol::needs_of_suite(protocol::suite::main).empty());
}

}  // namespace
