// Checks of the ramglance command against the loaded module: its own
// binary, run as Android's shell user with no capability, and in `domain`
// unless that is empty (shell_command.hpp).
#pragma once

#include <string>
#include <string_view>

namespace guest {

// --json gives the files' totals exactly.
void command_json_matches_the_files(std::string_view domain = "");
// --compare shows every value within reach of its /proc/meminfo line, and
// the table names them.
void command_compare_agrees_with_meminfo(std::string_view domain = "");
// The table's cells and the --openmetrics file written into the user's own
// directory fit the files and /proc/meminfo; a directory it may not write
// in fails with 74.
void command_table_and_openmetrics_fit(std::string_view domain = "");
// --source auto --json where the entries do not open: its values are /proc/meminfo's, the
// marketed size the planned one, and it says "snapshot_source":"meminfo". Returns what it said on
// stderr, which should say why it fell back.
std::string command_falls_back_to_meminfo(std::string_view domain = "");
// --on-pressure: a trigger of a window that is no multiple of 2 s fails
// with 74, and one of 2 s fires as memory hogs swap.
void command_fires_on_pressure(std::string_view domain = "");

}  // namespace guest
