// The library's marketed-size rule, which the reader applies to /proc/meminfo's MemTotal, against
// the module's own report code built for the host: equal at every GiB boundary and on each side
// of it, up to 2^44 KiB (16 TiB), far past any machine's MemTotal and within the range where the
// module's count of GiB fits its 32 bits.
#include <gtest/gtest.h>

#include <cstdint>

#include "ramglance/ramglance.hpp"

extern "C" {
#include "reports.h"
}

namespace ramglance {
namespace {

TEST(MarketedRule, AgreesWithTheModuleAtEveryGibBoundaryAndBesideIt) {
  constexpr Kib kib_per_gib = Kib{1} << 20;
  constexpr Kib last_gib = (Kib{1} << 44) / kib_per_gib;
  std::uint64_t disagreements = 0;
  const auto compare = [&](Kib usable) {
    const Kib ours = marketed_size(usable);
    const Kib module = calc_total_ram(usable);
    if (ours != module && ++disagreements <= 5) {
      ADD_FAILURE() << "usable " << usable << " KiB: the library says " << ours
                    << " KiB, the module " << module << " KiB";
    }
  };
  compare(0);
  compare(1);
  for (Kib boundary = kib_per_gib; boundary <= last_gib * kib_per_gib; boundary += kib_per_gib) {
    compare(boundary - 1);
    compare(boundary);
    compare(boundary + 1);
  }
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace ramglance
