// How a kernel known by its .config boots: on which machine and cpu, with
// what its own command line makes of QEMU's -append, or why it cannot.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kconfig.hpp"
#include "machines.hpp"

namespace vm {

// The machine of the architecture `config` selects, fitted to it, shown
// as `column`; an unknown architecture is refused, naming the known ones.
std::expected<Machine, std::string> machine_for_kernel(const kconfig::Config& config,
                                                       std::string_view column);

// `machine` fitted to `config`: the cpu its features need (PAC or BTI,
// 16 KiB pages, MTE under KASAN's hardware tags), generic KASAN's shadow,
// and what its built-in
// command line decides (whether -append replaces it or comes after it,
// whether it already has GKI's arguments); refused, naming the option, if
// the runner could not read its console, hand it the initramfs, boot it
// under TCG or pass it its arguments.
std::expected<Machine, std::string> fitted(Machine machine, const kconfig::Config& config);

// The kernel arguments GKI builds in that the bench knows of.
inline constexpr std::string_view gki_builtin_args[] = {"stack_depot_disable=on",
                                                        "cgroup_disable=pressure"};

}  // namespace vm
