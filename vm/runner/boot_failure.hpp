// A boot whose guest never printed its plan of checks, told as what it is:
// one failure of the kernel's or the guest's, with why, read from the
// console, rather than a failed check for each check it never ran.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "console.hpp"
#include "machines.hpp"
#include "qemu.hpp"
#include "requirements.hpp"

namespace vm {

// How QEMU ended: its exit, or the time limit that stopped it, and after
// how long.
std::string qemu_ending(const QemuRun& run, std::chrono::seconds limit);

// `verdict`, of `console`, as it is if the guest printed its plan of checks.
// Otherwise the checks `plan` skips, skipped, and one problem: "never
// started: " and whose failure it is (the kernel's where it never ran
// /init, so that the module was never loaded; the guest's where it did),
// then what QEMU said of itself, the kernel's first report and its panic or,
// without one, the last line the kernel printed, and `ending` (qemu_ending;
// empty where not known).
Verdict explained_if_unstarted(Verdict verdict, std::string_view console, const BootPlan& plan,
                               const Machine& machine, std::string_view ending);

}  // namespace vm
