#include "workload/multi_gen_lru.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tap.hpp"
#include "workload/system.hpp"

namespace guest {
namespace {

constexpr std::string_view lru_gen_debug = "/sys/kernel/debug/lru_gen";

// The root memory cgroup's id and node 0's youngest generation, from the
// multi-gen LRU's debugfs view: a "memcg ID PATH" line, then per node a
// " node N" line and one line per generation, its sequence number first.
std::pair<unsigned, unsigned long> root_youngest_generation() {
  std::istringstream view(read_file(lru_gen_debug));
  std::optional<unsigned> root;
  std::optional<unsigned long> youngest;
  bool in_root = false, in_node0 = false;
  for (std::string line; std::getline(view, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "memcg") {
      unsigned id;
      std::string path;
      words >> id >> path;
      in_root = path == "/";
      if (in_root) root = id;
    } else if (first == "node") {
      int node;
      words >> node;
      in_node0 = node == 0;
    } else if (in_root && in_node0 && !first.empty()) {
      // Oldest first.
      youngest = std::stoul(first);
    }
  }
  if (!root || !youngest) fail(cat("no root memcg with a node 0 in ", lru_gen_debug));
  return {*root, *youngest};
}

}  // namespace

std::optional<bool> multi_gen_lru_enabled() {
  if (!stat_if_exists(lru_gen_enabled)) return std::nullopt;
  // A mask of the multi-gen LRU's features; bit 0 is the LRU itself.
  return (std::stoul(read_file(lru_gen_enabled), nullptr, 16) & 1) != 0;
}

void age_multi_gen_lru() {
  mount_debugfs_once();
  const auto [memcg, youngest] = root_youngest_generation();
  // "+ MEMCG NODE MAX_SEQ CAN_SWAP FORCE_SCAN": anon pages age too, and a
  // full set of generations does not stop it (the oldest two merge).
  write_file(lru_gen_debug, cat("+ ", memcg, " 0 ", youngest, " 1 1"));
  const unsigned long now = root_youngest_generation().second;
  if (now != youngest + 1)
    fail(cat("aging left the youngest generation at ", now, ", not ", youngest + 1));
}

}  // namespace guest
