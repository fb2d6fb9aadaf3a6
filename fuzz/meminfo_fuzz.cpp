// The /proc/meminfo parser. It skips the lines it does not need, so accepted text has no one
// spelling; its values, written back as the kernel lays them out, parse back equal.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;

std::string meminfo_line(std::string_view key, Kib value) {
  return std::string(key) + ":  " + std::to_string(value) + " kB\n";
}

// Each sum's whole value on its Active line, 0 on the Inactive one.
std::string canonical_meminfo(const Meminfo& meminfo) {
  return meminfo_line("MemTotal", meminfo.usable_total) + meminfo_line("MemFree", meminfo.free) +
         meminfo_line("MemAvailable", meminfo.available) +
         meminfo_line("Active(anon)", meminfo.anon_lru) + meminfo_line("Inactive(anon)", 0) +
         meminfo_line("Active(file)", meminfo.file_lru) + meminfo_line("Inactive(file)", 0) +
         meminfo_line("SwapFree", meminfo.swap_free);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = fuzz::allocating_at_most(512, 0, size, [&] { return parse_meminfo(text); });
  if (!parsed) {
    fuzz::check_refusal(parsed.error(), text, parse_meminfo, fuzz::text_errors);
    return 0;
  }
  const auto again = parse_meminfo(canonical_meminfo(*parsed));
  fuzz::check(again && *again == *parsed, "the values written back parse to others");
  return 0;
}
