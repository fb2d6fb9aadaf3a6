// Checks of the ramglance command against the loaded module.
#pragma once

namespace guest {

// --json gives the files' totals exactly.
void command_json_matches_the_files();
// --compare shows every value within reach of its /proc/meminfo line, and
// the table names them.
void command_compare_agrees_with_meminfo();

}  // namespace guest
