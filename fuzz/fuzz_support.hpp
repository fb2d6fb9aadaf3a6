// What every fuzz target checks besides "no crash": a failed property aborts, so that libFuzzer
// keeps the input that broke it, and allocations are metered against the input's length.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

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
// which see operator new and malloc alike.
class AllocationMeter {
 public:
  AllocationMeter() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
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

// A refusal names one of CODES and a byte inside TEXT or at its end, and the text up to that
// byte is refused at the same byte, or accepted where the fault is what follows a whole line, or
// refused before it by a check of the values the whole text gives (out_of_range): the offset is
// where the text first departs from its format.
template <class Parse>
void check_refusal(const ramglance::Error& error, std::string_view text, Parse parse,
                   std::initializer_list<ramglance::Errc> codes) {
  bool known = false;
  for (const ramglance::Errc code : codes) known = known || error.code == code;
  check(known, "unexpected error code: " + error.message);
  check(error.byte <= text.size(), "byte past the end: " + error.message);
  check(!error.message.empty() && error.os_error == 0 && error.path.empty(),
        "a parser's error has a message, and no errno or path: " + error.message);
  if (error.byte < text.size()) {
    const auto prefix = parse(text.substr(0, error.byte));
    check(prefix.has_value() || prefix.error().byte == error.byte ||
              (prefix.error().code == ramglance::Errc::out_of_range &&
               prefix.error().byte < error.byte),
          "the text before the offending byte is refused elsewhere: " + error.message);
  }
}

// The parsers' refusals: a departure from the format, or a number too large.
inline constexpr std::initializer_list<ramglance::Errc> text_errors{ramglance::Errc::malformed,
                                                                    ramglance::Errc::out_of_range};

}  // namespace fuzz
