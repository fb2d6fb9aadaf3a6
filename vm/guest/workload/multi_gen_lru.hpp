// The multi-gen LRU's switch and its aging.
#pragma once

#include <optional>
#include <string_view>

namespace guest {

inline constexpr std::string_view lru_gen_enabled = "/sys/kernel/mm/lru_gen/enabled";

// Whether the multi-gen LRU runs, or nothing on a kernel without it.
std::optional<bool> multi_gen_lru_enabled();
// Starts a new youngest generation of the multi-gen LRU: every page not
// found mapped and accessed since the last aging grows a generation older.
void age_multi_gen_lru();

}  // namespace guest
