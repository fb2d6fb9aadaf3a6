// The table against procps free -h itself, over the same /proc/meminfo: a fixture bind-mounted
// over it in a mount namespace of free's own, which needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "render.hpp"
#include "test_support.hpp"

namespace ramglance::cli {
namespace {

// Sizes on both sides of each place where free -h changes its writing: 9.95 of a unit (one
// decimal to a whole number), 1000 (the next unit), 1024; the examples that once differed; and
// sizes whose tenths a float rounds otherwise than a double would.
std::vector<Kib> boundary_sizes() {
  std::vector<Kib> sizes{
      0,       1,        9,         10,         99,         100,         10189,
      1047552, 10485759, 123456789, 2415919105, 5422396160, 10683731149, (Kib{1} << 53) - 1};
  for (Kib unit = 1; unit <= (Kib{1} << 40); unit *= 1024) {
    const Kib decimal_end = (unit * 995 + 99) / 100;  // the first size of 9.95 units or more
    for (const Kib size :
         {decimal_end, 10 * unit, 1000 * unit, 1024 * unit, 1024 * unit + unit / 2}) {
      sizes.insert(sizes.end(), {size - 1, size, size + 1});
    }
  }
  return sizes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string cell(const std::string& line, std::size_t column) {
  std::istringstream in(line);
  std::string word;
  for (std::size_t i = 0; i <= column; ++i) in >> word;
  return word;
}

TEST(FreeAgreement, TableRoundsAndAlignsAsFreeDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to bind-mount a fixture over /proc/meminfo";
  if (std::system("command -v free >/dev/null && command -v unshare >/dev/null") != 0) {
    GTEST_SKIP() << "free (Debian package procps) or unshare is not installed";
  }
  const std::vector<Kib> sizes = boundary_sizes();
  const test::TempDir dir;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string kib = std::to_string(sizes[i]) + " kB\n";
    dir.write(std::to_string(i), "MemTotal: " + kib + "MemFree: " + kib + "MemAvailable: " + kib +
                                     "SwapTotal: " + kib + "SwapFree: " + kib);
  }
  const std::string script = "i=0; while [ $i -lt " + std::to_string(sizes.size()) +
                             " ]; do mount --bind " + dir.str() +
                             "/$i /proc/meminfo && free -h && umount /proc/meminfo || exit 1; "
                             "i=$((i+1)); done";
  FILE* pipe = ::popen(("unshare -m sh -c '" + script + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    output.append(chunk, got);
  }
  if (::pclose(pipe) != 0) GTEST_SKIP() << "cannot run free over a fixture here: " << output;

  const std::vector<std::string> lines = lines_of(output);
  ASSERT_EQ(lines.size(), 3 * sizes.size()) << output;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Kib size = sizes[i];
    const std::string& free_mem = lines[3 * i + 1];
    EXPECT_EQ(human_size(size), cell(free_mem, 1)) << size << " KiB";
    // The total and free cells, and the headings above them, stand where free's do.
    const Snapshot snapshot{size, size, size, size, size, size, size};
    const std::vector<std::string> ours = lines_of(render_table(snapshot));
    for (std::size_t row = 0; row < 3; ++row) {
      const std::string& theirs = lines[3 * i + row];
      EXPECT_EQ(ours[row].substr(0, 8), theirs.substr(0, 8)) << size;      // the row's label
      EXPECT_EQ(ours[row].substr(32, 12), theirs.substr(32, 12)) << size;  // free
      if (row != 2) {
        EXPECT_EQ(ours[row].substr(8, 12), theirs.substr(8, 12)) << size;  // total
      }
    }
  }
}

}  // namespace
}  // namespace ramglance::cli
