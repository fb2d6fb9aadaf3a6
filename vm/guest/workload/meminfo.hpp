// /proc/meminfo, the kernel's own account that the reports are checked against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace guest {

class Meminfo {
 public:
  static Meminfo read();
  // The text of /proc/meminfo, read by other means.
  static Meminfo parse(std::string_view text);

  // The value of a "Key:   123 kB" line, in KiB.
  std::uint64_t kib(std::string_view key) const;
  std::uint64_t sum(const std::vector<std::string_view>& keys) const;
  // The whole line as the kernel printed it.
  const std::string& line(std::string_view key) const;

 private:
  struct Entry {
    std::uint64_t kib;
    std::string line;
  };
  const Entry& entry(std::string_view key) const;

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace guest
