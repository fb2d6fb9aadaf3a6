/*
 * Sets up swap and page cache, takes the readings, and only then prints them between two marker
 * lines. Each entry's line is followed by the /proc/meminfo lines its fields draw on, matched
 * through meminfo_sources(), then come the arithmetic on MemTotal and the output of the ramglance
 * command. The command runs after the readings above it were taken, so its numbers can differ from
 * them.
 */
#include "demo.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <sstream>

#include "checks/checks.hpp"
#include "command.hpp"
#include "protocol.hpp"
#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_load.hpp"
#include "workload/system.hpp"
#include "workload/zram_swap.hpp"

namespace guest {

namespace {

constexpr std::size_t label_column = 21;

// Text already at or past the width comes back whole, so a long path pushes its value right
// instead of losing characters.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

std::string without_newline(std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

}  // namespace

void run_demo() {
  load_module(ramglance_module);
  swap_on_zram();
  // Held open: the last close of a block device drops its page cache.
  const Fd disk = open_or_fail(scratch_disk, O_RDONLY);
  read_block_device(disk);

  // The entries and /proc/meminfo are read back to back, before the screen is printed, because
  // memory keeps moving between readings.
  std::vector<std::string> lines;
  for (const Report& report : reports) lines.push_back(read_file(report.path));
  const Meminfo meminfo = Meminfo::read();

  struct utsname system {};
  uname(&system);
  print_line(protocol::demo_begin);
  print_line(cat("ramglance on Linux ", system.release, " (", system.machine, "), ", online_cpus(),
                 " CPUs,"));
  print_line(cat("with ", zram_swap_bytes >> 20, " MiB of zram swap on and a ",
                 scratch_disk_bytes >> 20, " MiB disk read into the page cache"));
  print_line("");
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& report = reports[i];
    print_line(cat(padded(report.path, label_column), without_newline(lines[i])));
    for (const MeminfoSource& source : meminfo_sources()) {
      if (&source.field.report != &report) continue;
      // The size line has no label of its own.
      const std::string_view label = report.layout.starts_with('#') ? "" : source.field.label;
      for (std::size_t key = 0; key < source.meminfo_keys.size(); ++key) {
        const std::string_view lead = key == 0 ? label : "";
        // Two spaces, 17 columns of label and two of mark make 21, the column where the entry's
        // own line starts.
        print_line(cat("  ", padded(lead, label_column - 4), key == 0 ? "  " : "+ ",
                       meminfo.line(source.meminfo_keys[key])));
      }
    }
  }
  const std::uint64_t total = meminfo.kib("MemTotal");
  // 4013000 kB plus 1048575 is 5061575, which divides down to 4 GiB; an exact multiple stays as it
  // is.
  const std::uint64_t whole_gib = (total + kib_per_gib - 1) / kib_per_gib;
  print_line(cat(padded("", label_column), "from MemTotal ", total, " kB: ", whole_gib,
                 " GiB rounded up, marketed as ", ramglance::marketed_size(total) / kib_per_gib,
                 " GiB"));
  print_line("");
  print_line("$ ramglance");
  std::ostringstream table, errors;
  if (ramglance::cli::command({}, table, errors) != 0) fail(cat("ramglance: ", errors.str()));
  std::istringstream rows(table.str());
  for (std::string row; std::getline(rows, row);) print_line(row);
  print_line(protocol::demo_end);
}

}  // namespace guest
