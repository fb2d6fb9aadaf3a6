// The module's four proc reports: their values, strict parsers, and a reader that keeps them open
// for cheap polling (or /proc/meminfo, where the module is not there), with the /proc/meminfo
// counterparts of their values.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ramglance/error.hpp"
#include "ramglance/scoped_fd.hpp"

namespace ramglance {

// Every value is a count of KiB (1024 bytes).
using Kib = std::uint64_t;

// /proc/ramglance: "Fr:%lu,Av:%lu,Fc:%lu\n"
struct MemoryReport {
  Kib free;       // Fr: free RAM
  Kib available;  // Av: memory available to new work without swapping
  Kib file_lru;   // Fc: file-backed memory on the LRU lists
  friend bool operator==(const MemoryReport&, const MemoryReport&) = default;
};

// /proc/meminfo_sw: "Sf:%lu,As:%lu\n"
struct SwapReport {
  Kib swap_free;  // Sf: free swap
  Kib anon_lru;   // As: anonymous memory on the LRU lists
  friend bool operator==(const SwapReport&, const SwapReport&) = default;
};

// The seven values of one read of each of the four entries.
struct Snapshot {
  Kib free;
  Kib available;
  Kib file_lru;
  Kib swap_free;
  Kib anon_lru;
  Kib usable_total;    // /proc/meminfo_size: "%lu\n"
  Kib marketed_total;  // /proc/meminfo_spec: "MemTotal:       %llu KB\n"
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The /proc/meminfo counterparts of the snapshot's values; it has none for the marketed size.
struct Meminfo {
  Kib free;          // MemFree
  Kib available;     // MemAvailable
  Kib file_lru;      // Active(file) + Inactive(file)
  Kib swap_free;     // SwapFree
  Kib anon_lru;      // Active(anon) + Inactive(anon)
  Kib usable_total;  // MemTotal
  friend bool operator==(const Meminfo&, const Meminfo&) = default;
};

// Strict parsers of the whole content of one entry: exactly the module's line, nothing before
// or after it. Their messages do not name a file.
Result<MemoryReport> parse_ramglance(std::string_view text);
Result<SwapReport> parse_meminfo_sw(std::string_view text);
Result<Kib> parse_meminfo_size(std::string_view text);
Result<Kib> parse_meminfo_spec(std::string_view text);

// Parses the text of /proc/meminfo, skipping the lines it does not need.
Result<Meminfo> parse_meminfo(std::string_view text);

// Opens, reads whole, closes and parses PROC_DIR/meminfo: the usual way to poll memory figures.
Result<Meminfo> read_meminfo(std::string_view proc_dir = "/proc");

// The four lines as the module writes them, in entry order (ramglance, meminfo_sw,
// meminfo_size, meminfo_spec): what the parsers accept, byte for byte.
std::string report_lines(const Snapshot& snapshot);

// The marketed RAM size of USABLE_TOTAL, by the module's rule: rounded up to whole GiB, then to
// the next of 4, 6, 8, 12, 16, 24 and 32 GiB; past 32 GiB the whole GiB stays.
Kib marketed_size(Kib usable_total);

// Where a Reader's snapshots come from: the module's entries, or /proc/meminfo, whose lines give
// the same values in the same units (the marketed size worked out from MemTotal by
// marketed_size).
enum class DataSource : std::uint8_t { module, meminfo };
// "module" or "meminfo".
std::string_view source_name(DataSource source);

// Which source a Reader takes: one of the two alone, or either: the entries where all four open,
// else /proc/meminfo.
enum class SourceChoice : std::uint8_t { module, meminfo, either };

// A set of the module's entries, for a Reader that needs only some of them.
enum Entries : std::uint8_t {
  ramglance_entry = 1,
  meminfo_sw_entry = 2,
  meminfo_size_entry = 4,
  meminfo_spec_entry = 8,
  all_entries = 15,
};
constexpr Entries operator|(Entries a, Entries b) { return static_cast<Entries>(a | 0u | b); }

// Keeps the entries open and re-reads each with one pread at offset 0, which on these
// single-record proc files runs the report afresh: polling costs no open, close or allocation.
// Its reads may run concurrently from several threads.
class Reader {
 public:
  // Opens ENTRIES in PROC_DIR, each only if it is a regular file. Errc::not_loaded when none of
  // the four exists; one missing among others is Errc::unreadable, naming it.
  static Result<Reader> open(std::string_view proc_dir = "/proc", Entries entries = all_entries);
  // Opens the source CHOICE names in PROC_DIR. PROC_DIR/meminfo is kept open and re-read as the
  // entries are, by one pread at offset 0. SourceChoice::either falls back to it on any error
  // that keeps an entry from opening, above all Errc::not_loaded and an EACCES of SELinux, and
  // fallback() keeps that error; should meminfo not open either, the error names both.
  static Result<Reader> open(std::string_view proc_dir, SourceChoice choice);

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  ~Reader();

  Result<MemoryReport> read_ramglance() const;
  Result<SwapReport> read_meminfo_sw() const;
  Result<Kib> read_meminfo_size() const;
  Result<Kib> read_meminfo_spec() const;
  // All seven values: one pread of each live entry. The marketed size never changes while the
  // module is loaded, so only the first snapshot (or read_meminfo_spec) reads it.
  // From /proc/meminfo, each read above is a snapshot's part: one pread of meminfo.
  Result<Snapshot> snapshot() const;

  DataSource source() const { return source_; }
  // Why a Reader opened with SourceChoice::either reads /proc/meminfo: the entries' error, for
  // the caller to log. Empty where it reads the entries, or was not given the choice.
  const std::optional<Error>& fallback() const { return fallback_; }

 private:
  explicit Reader(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {}
  static Result<Reader> open_meminfo(std::string proc_dir);
  template <class T>
  Result<T> read(std::size_t entry, Result<T> (*parse)(std::string_view)) const;
  Result<Snapshot> meminfo_snapshot() const;

  // An atomic that moves by its value, as a std::atomic does not: a moved reader keeps the
  // marketed size its snapshots shared.
  template <class T>
  struct MovableAtomic : std::atomic<T> {
    using std::atomic<T>::atomic;
    MovableAtomic(MovableAtomic&& other) noexcept : std::atomic<T>(other.load()) {}
    MovableAtomic& operator=(MovableAtomic&& other) noexcept {
      this->store(other.load());
      return *this;
    }
  };

  std::string proc_dir_;  // for error messages only
  DataSource source_ = DataSource::module;
  std::optional<Error> fallback_;
  // The entries' descriptors; from /proc/meminfo, only the first, meminfo's.
  std::array<ScopedFd, 4> fds_;
  // The marketed size, 0 until a read of meminfo_spec gives it (no capacity is below 4 GiB).
  // The value is all a snapshot takes from it, so relaxed accesses suffice: each thread sees 0
  // or the whole size, and at worst reads the entry once more.
  mutable MovableAtomic<Kib> marketed_total_{0};
};

}  // namespace ramglance
