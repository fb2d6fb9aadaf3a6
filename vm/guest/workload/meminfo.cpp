/*
 * Parses /proc/meminfo into a map from key to value and whole line; the lookups all go through
 * entry(), which fails on a key that is not there.
 */
#include "workload/meminfo.hpp"

#include <sstream>

#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {

Meminfo Meminfo::read() { return parse(read_file("/proc/meminfo")); }

Meminfo Meminfo::parse(std::string_view whole) {
  Meminfo meminfo;
  std::istringstream text{std::string(whole)};
  std::string line;
  while (std::getline(text, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    std::uint64_t kib = 0;
    // "MemFree:   123 kB" is stored under "MemFree" with 123. A line with no number after the
    // colon is skipped, and a repeated key keeps its last line.
    if (value >> kib) meminfo.entries_[line.substr(0, colon)] = {kib, line};
  }
  return meminfo;
}

const Meminfo::Entry& Meminfo::entry(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) fail(cat("/proc/meminfo has no ", key, " line"));
  return found->second;
}

std::uint64_t Meminfo::kib(std::string_view key) const { return entry(key).kib; }

const std::string& Meminfo::line(std::string_view key) const { return entry(key).line; }

std::uint64_t Meminfo::sum(const std::vector<std::string_view>& keys) const {
  std::uint64_t total = 0;
  for (std::string_view key : keys) total += kib(key);
  return total;
}

}  // namespace guest
