// What every fuzz target checks besides "no crash": a failed property aborts, so that libFuzzer
// keeps the input that broke it; allocations are metered against the input's length; a parser's
// verdict is its oracle's.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "oracle.hpp"
#include "ramglance/ramglance.hpp"

namespace fuzz {

// Aborts with WHAT when OK is false: libFuzzer reports it as a crash and keeps the input.
inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// Counts what is allocated between start() and stop(), through the sanitizer's malloc hooks,
// which see operator new and malloc alike. A build without a sanitizer that has them (a coverage
// build) counts nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define FUZZ_METERED 1
#endif
#endif
class AllocationMeter {
 public:
#ifdef FUZZ_METERED
  AllocationMeter() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
#endif
  void start() {
    bytes_ = 0;
    counting_ = true;
  }
  std::size_t stop() {
    counting_ = false;
    return bytes_;
  }

 private:
  static void on_malloc(const volatile void*, std::size_t size) {
    if (counting_) bytes_ += size;
  }
  static void on_free(const volatile void*) {}
  static inline bool counting_ = false;
  static inline std::size_t bytes_ = 0;
};

inline AllocationMeter allocation_meter;

// Runs BODY and checks that it allocated at most FIXED + PER_BYTE * LENGTH bytes.
template <class Body>
auto allocating_at_most(std::size_t fixed, std::size_t per_byte, std::size_t length, Body body) {
  allocation_meter.start();
  auto result = body();
  const std::size_t bytes = allocation_meter.stop();
  check(bytes <= fixed + per_byte * length,
        "allocated " + std::to_string(bytes) + " bytes for " + std::to_string(length) +
            " bytes of input, more than " + std::to_string(fixed) + " + " +
            std::to_string(per_byte) + " a byte");
  return result;
}

// The parser's verdict on TEXT is the oracle's: accepted where the oracle accepts, with values
// SAME takes for the oracle's, or refused with the oracle's code at the oracle's byte, with a
// message, no errno, and PATH, the file the text was read from (none for a parser's own).
template <class T, class Same>
void check_verdict(const ramglance::Result<T>& parsed, const oracle::Outcome& expected, Same same,
                   std::string_view path = {}) {
  if (expected.verdict == oracle::Verdict::accepted) {
    check(parsed.has_value(), "valid text refused: " + (parsed ? "" : parsed.error().message));
    check(same(*parsed, expected.values), "accepted with other values than the text's");
    return;
  }
  check(!parsed.has_value(),
        "text accepted that the format refuses at byte " + std::to_string(expected.byte));
  const ramglance::Error& error = parsed.error();
  const auto code = expected.verdict == oracle::Verdict::malformed ? ramglance::Errc::malformed
                                                                   : ramglance::Errc::out_of_range;
  check(error.code == code, "refused with another code than the format's: " + error.message);
  check(error.byte == expected.byte || error.byte == expected.or_byte,
        "refused at another byte than the format's " + std::to_string(expected.byte) + ": " +
            error.message);
  check(!error.message.empty() && error.os_error == 0 && error.path == path,
        "a refusal has a message, the file's path if any, and no errno: " + error.message);
}

// A number for a valid text built from the input: 0, 1, the largest, or any, in up to MOST.
inline std::uint64_t edgy_number(FuzzedDataProvider& input, std::uint64_t most = UINT64_MAX) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return input.ConsumeBool() ? 0 : std::min<std::uint64_t>(1, most);
    case 1:
      return most;
    default:
      return input.ConsumeIntegralInRange<std::uint64_t>(0, most);
  }
}

}  // namespace fuzz
