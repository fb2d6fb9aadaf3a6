// Client of the ramglance kernel module: strict parsers for its four proc reports, a reader
// that keeps them open for cheap polling, and the /proc/meminfo counterparts of their values.
// Nothing here throws; every fallible call returns a Result. Needs C++23 (std::expected).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

enum class Errc : std::uint8_t {
  not_loaded,    // none of the four entries exists: the module is not loaded
  unreadable,    // a file or the directory could not be opened or read, or is no regular file
  malformed,     // the text departs from its format at Error::byte
  out_of_range,  // the number that starts at Error::byte exceeds 2^64 - 1, or a sum of two does
};

struct Error {
  Errc code;
  std::size_t byte = 0;  // malformed, out_of_range: offset of the offending byte
  std::string message;   // for a person, e.g. "/proc/meminfo_sw: malformed at byte 2: expected ':',
                         // found ','"
  int os_error = 0;      // the errno of the system call that failed, 0 where none did
  std::string path{};    // the file or directory concerned; empty from the parsers
};

template <class T>
using Result = std::expected<T, Error>;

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

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  ~Reader();

  Result<MemoryReport> read_ramglance() const;
  Result<SwapReport> read_meminfo_sw() const;
  Result<Kib> read_meminfo_size() const;
  Result<Kib> read_meminfo_spec() const;
  // All seven values: one pread of each live entry. The marketed size never changes while the
  // module is loaded, so only the first snapshot (or read_meminfo_spec) reads it.
  Result<Snapshot> snapshot() const;

 private:
  explicit Reader(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {}
  template <class T>
  Result<T> read(std::size_t entry, Result<T> (*parse)(std::string_view)) const;
  void close_all() noexcept;

  std::string proc_dir_;  // for error messages only
  std::array<int, 4> fds_{-1, -1, -1, -1};
  mutable std::atomic<Kib> marketed_total_{0};
  mutable std::atomic<bool> marketed_total_known_{false};
};

}  // namespace ramglance
