// The Reader, read_meminfo and read_memory_pressure over a directory the input writes, in a
// temporary directory of the target's own. The input, its parts split at NUL bytes:
//   KINDS  one letter an entry, in Reader order: f a file, d a directory, p a FIFO, - none; a
//          fifth character, a digit, repeats meminfo's text that many times more (past the
//          stack buffer of read_parsed)
//   the four entries' texts, then their texts for the second snapshot, written over the same
//   files while the Reader keeps them open; then meminfo's text, then pressure/memory's.
// Whatever the reader reads, its verdict is the documented format's on the file's whole text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "oracle.hpp"
#include "ramglance/ramglance.hpp"

namespace {

using namespace ramglance;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> entry_names{"ramglance", "meminfo_sw", "meminfo_size",
                                                      "meminfo_spec"};

// A directory of the run's own, with its pressure/ folder, in the system's temporary directory
// (TMPDIR if set). libFuzzer ends without running exit handlers, so each run removes its own.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "ramglance-fuzz-XXXXXX").string();
    fuzz::check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
    path_ = name;
    fs::create_directory(path_ / "pressure");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the file's content in place, so that a descriptor open on it reads the new text.
void write_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  fuzz::check(fd >= 0, "open for writing");
  fuzz::check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
  ::close(fd);
}

void make_entry(const fs::path& path, char kind, std::string_view text) {
  switch (kind) {
    case 'f':
      write_file(path, text);
      break;
    case 'd':
      fs::create_directory(path);
      break;
    case 'p':
      fuzz::check(::mkfifo(path.c_str(), 0644) == 0, "mkfifo");
      break;
    default:
      break;
  }
}

// The snapshot the texts make, by the entries' documented formats: the values in Snapshot's
// order, or the first entry's refusal, its path with it. With MARKETED, the marketed size is
// known already and its entry not read.
struct ExpectedSnapshot {
  oracle::Outcome outcome;
  std::string path;  // of the refused entry
};

ExpectedSnapshot expected_snapshot(const fs::path& dir,
                                   const std::array<std::string_view, 4>& texts,
                                   std::optional<Kib> marketed) {
  std::vector<std::uint64_t> values;
  for (std::size_t entry = 0; entry < (marketed ? 3 : 4); ++entry) {
    oracle::Outcome outcome = oracle::entry(oracle::entry_formats[entry], texts[entry]);
    if (outcome.verdict != oracle::Verdict::accepted)
      return {std::move(outcome), (dir / entry_names[entry]).string()};
    values.insert(values.end(), outcome.values.begin(), outcome.values.end());
  }
  if (marketed) values.push_back(*marketed);
  return {oracle::Outcome{.values = values}, {}};
}

bool same_snapshot(const Snapshot& s, const std::vector<std::uint64_t>& v) {
  return s == Snapshot{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

void check_snapshot(const Result<Snapshot>& actual, const ExpectedSnapshot& expected) {
  fuzz::check_verdict(actual, expected.outcome, same_snapshot, expected.path);
}

bool same_meminfo(const Meminfo& parsed, const std::vector<std::uint64_t>& v) {
  return parsed.usable_total == v[0] && parsed.free == v[1] && parsed.available == v[2] &&
         parsed.swap_free == v[3] && parsed.file_lru == v[8] && parsed.anon_lru == v[9];
}

bool same_pressure(const Pressure& parsed, const std::vector<std::uint64_t>& v) {
  const auto figures = [&](std::size_t i) {
    return StallFigures{v[i], v[i + 1], v[i + 2], v[i + 3]};
  };
  return parsed.some == figures(0) && parsed.full == figures(4);
}

void check_open_refusal(const fs::path& dir, const Error& error, std::string_view kinds) {
  if (kinds.find_first_not_of('-') == std::string_view::npos) {
    fuzz::check(error.code == Errc::not_loaded, "no entry, yet not not_loaded");
    return;
  }
  const std::size_t first_bad = kinds.find_first_not_of('f');
  fuzz::check(
      error.code == Errc::unreadable && error.path == (dir / entry_names[first_bad]).string(),
      "an entry missing or no file, yet not unreadable naming it: " + error.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; parts.size() < 11 && begin <= input.size();) {
    const std::size_t end = std::min(input.find('\0', begin), input.size());
    parts.push_back(input.substr(begin, end - begin));
    begin = end + 1;
  }
  parts.resize(11);
  std::string kinds(parts[0].substr(0, 4));
  kinds.resize(4, '-');
  for (char& kind : kinds) {
    if (std::string_view("fdp-").find(kind) == std::string_view::npos) kind = 'f';
  }
  const unsigned repeat = parts[0].size() > 4 && parts[0][4] >= '0' && parts[0][4] <= '9'
                              ? 1u + static_cast<unsigned>(parts[0][4] - '0')
                              : 1u;
  const std::array<std::string_view, 4> first{parts[1], parts[2], parts[3], parts[4]};
  const std::array<std::string_view, 4> second{parts[5], parts[6], parts[7], parts[8]};
  std::string meminfo;
  for (unsigned i = 0; i < repeat; ++i) meminfo += parts[9];

  const TempDir temp_dir;
  const fs::path& dir = temp_dir.path();
  for (std::size_t entry = 0; entry < 4; ++entry) {
    make_entry(dir / entry_names[entry], kinds[entry], first[entry]);
  }
  write_file(dir / "meminfo", meminfo);
  write_file(dir / "pressure" / "memory", parts[10]);

  // Only paths and messages allocate, whatever the texts; meminfo past the stack buffer spills
  // into a string that doubles.
  constexpr std::size_t fixed = 4096;
  const auto reader =
      fuzz::allocating_at_most(fixed, 0, size, [&] { return Reader::open(dir.string()); });
  if (!reader) {
    check_open_refusal(dir, reader.error(), kinds);
  } else {
    fuzz::check(kinds == "ffff", "opened with an entry missing or no file");
    const auto snapshot =
        fuzz::allocating_at_most(fixed, 0, size, [&] { return reader->snapshot(); });
    check_snapshot(snapshot, expected_snapshot(dir, first, std::nullopt));
    for (std::size_t entry = 0; entry < 4; ++entry)
      write_file(dir / entry_names[entry], second[entry]);
    // A marketed size of 0 is none the module shows: the reader reads the entry again.
    const std::optional<Kib> marketed = snapshot && snapshot->marketed_total != 0
                                            ? std::optional(snapshot->marketed_total)
                                            : std::nullopt;
    check_snapshot(reader->snapshot(), expected_snapshot(dir, second, marketed));
  }
  fuzz::check_verdict(fuzz::allocating_at_most(fixed, 4, meminfo.size(),
                                               [&] { return read_meminfo(dir.string()); }),
                      oracle::meminfo(meminfo), same_meminfo, (dir / "meminfo").string());
  fuzz::check_verdict(fuzz::allocating_at_most(fixed, 4, parts[10].size(),
                                               [&] { return read_memory_pressure(dir.string()); }),
                      oracle::pressure(parts[10]), same_pressure,
                      (dir / "pressure" / "memory").string());
  return 0;
}
