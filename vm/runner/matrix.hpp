// The results of one variant's boots, kept in a file, and the table that
// sets the variants side by side: check by variant, and the counts behind.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace vm {

struct BootResult {
  std::string boot;
  Verdict verdict;
  // Why the boot was not booted, where it was not.
  std::optional<std::string> not_booted = std::nullopt;
};

// One line per check, count and problem: "check\tBOOT\tok|fail\tNAME",
// "skip\tBOOT\tNAME\tREASON", "count\tBOOT\tWHAT\tN", "problem\tBOOT\tTEXT".
// Counts come from the checks' "count: WHAT N" diagnostics.
void write_results(const std::filesystem::path& file, std::string_view variant,
                   std::span<const BootResult> boots);

// Prints the table of the variants whose results are in `files`, with
// each variant's skips by reason under it, and returns whether every
// check of every variant passed or was skipped, and each ran one.
bool print_matrix(std::ostream& out, std::span<const std::filesystem::path> files);

}  // namespace vm
