// The runner's results in KTAP version 1, the form the kernel's own test
// tools read (kunit.py parse, kselftest runners, CI labs): a boot's results
// as the runner prints them, and a whole run with its boots as subtests.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "matrix.hpp"

namespace vm {

// A boot's results, one test each, in the verdict's order: each check's
// diagnostics as "# " lines before its result, a skip as "ok N - NAME #
// SKIP REASON", then each problem as a failed test named by it.
std::vector<std::string> ktap_results(const Verdict& verdict);

// The run as one KTAP document: a test named `kernel`, each boot a subtest
// of it with its results, a boot not booted a skipped one with the reason.
// kunit.py counts the results as the runner does: a problem as a failed
// test.
void write_ktap(std::ostream& out, std::string_view kernel, std::span<const BootResult> boots);
void write_ktap(const std::filesystem::path& file, std::string_view kernel,
                std::span<const BootResult> boots);

// Where a run's KTAP document goes: beside its results, as results.ktap.
std::filesystem::path ktap_beside(const std::filesystem::path& results);

}  // namespace vm
