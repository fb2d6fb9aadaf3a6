// What ramglance prints, as text: tables for people, JSON for scripts.
#pragma once

#include <string>

#include "ramglance/ramglance.hpp"

namespace ramglance::cli {

// A size with the unit that suits it, as free -h writes it: "0B", "9.9Ki", "10Ki", "1023Mi",
// "7.5Gi".
std::string human_size(Kib size);
// VALUE minus COUNTERPART as a signed human size: "+8.0Ki", "-12Mi", "0B".
std::string human_difference(Kib value, Kib counterpart);

// Every render ends with a newline.
std::string render_table(const Snapshot& snapshot);
std::string render_json(const Snapshot& snapshot);
std::string render_compare_table(const Snapshot& snapshot, const Meminfo& meminfo);
std::string render_compare_json(const Snapshot& snapshot, const Meminfo& meminfo);

}  // namespace ramglance::cli
