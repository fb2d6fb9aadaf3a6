// What ramglance prints, as text: tables for people, JSON for scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ramglance/ramglance.hpp"

namespace ramglance::cli {

// A size with the unit that suits it, as free -h writes it: "0B", "9.9Ki", "10Ki", "1023Mi",
// "7.5Gi".
std::string human_size(Kib size);
// VALUE minus COUNTERPART as a signed human size: "+8.0Ki", "-12Mi", "0B".
std::string human_difference(Kib value, Kib counterpart);

// Every render ends with a newline. The JSON renders put MEMBERS, JSON members without braces
// ("realtime":"...","monotonic":1234.5), first in the object, before the values.
std::string render_table(const Snapshot& snapshot);
std::string render_json(const Snapshot& snapshot, std::string_view members = {});
std::string render_compare_table(const Snapshot& snapshot, const Meminfo& meminfo);
std::string render_compare_json(const Snapshot& snapshot, const Meminfo& meminfo,
                                std::string_view members = {});
// Each value a gauge in bytes, ramglance_free_bytes and so on, then
// ramglance_snapshot_timestamp_seconds with TAKEN_AT, the Unix time of the snapshot in seconds
// ("1767225600.123"), ending with "# EOF".
// With SOURCE, a gauge says where the values were read before the timestamp:
// ramglance_source_info{source="meminfo"} 1.
std::string render_openmetrics(const Snapshot& snapshot, std::string_view taken_at,
                               std::optional<DataSource> source = std::nullopt);
// Where a snapshot was read, as the JSON member "snapshot_source":"meminfo", and as the line
// "Source: meminfo" that ends a table.
std::string source_json(DataSource source);
std::string source_table_line(DataSource source);

// A share in hundredths of a percent as the pressure file writes it: 1234 is "12.34".
std::string hundredths(std::uint64_t value);
// What an event adds to a JSON line, its members without braces:
// "trigger":"some:150ms/1s","pressure":{"avg10":1.23,"total_us":4567}
std::string pressure_json(const PressureTrigger& trigger, const StallFigures& figures);
// And a line of its own, before an event's table: "pressure some:150ms/1s: avg10=1.23
// total=4567us", no newline.
std::string pressure_line(const PressureTrigger& trigger, const StallFigures& figures);
// With --poll, which reading of a burst it is and the polls skipped before it, as JSON members,
// "source":"poll","skipped":2, or the words that end the pressure line, "source=poll skipped=2".
std::string burst_json(const BurstReading& reading);
std::string burst_words(const BurstReading& reading);

}  // namespace ramglance::cli
