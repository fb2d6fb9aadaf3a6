#include "workload/zram_swap.hpp"

#include <fcntl.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "workload/system.hpp"

namespace guest {
namespace {

// The first page of a version 1 swap area: the header fields sit after 1 KiB
// of boot block, the signature ends the page.
std::vector<unsigned char> swap_header(std::size_t bytes) {
  const std::size_t page = page_size();
  std::vector<unsigned char> header(page, 0);
  const std::uint32_t version = 1;
  const std::uint32_t last_page = static_cast<std::uint32_t>(bytes / page - 1);
  std::memcpy(&header[1024], &version, sizeof version);
  std::memcpy(&header[1028], &last_page, sizeof last_page);
  // nr_badpages at 1032 stays 0.
  static constexpr char signature[] = "SWAPSPACE2";
  std::memcpy(&header[page - 10], signature, 10);
  return header;
}

}  // namespace

void swap_on_zram() {
  write_file("/sys/block/zram0/disksize", std::to_string(zram_swap_bytes));
  {
    Fd device = open_or_fail("/dev/zram0", O_WRONLY);
    std::vector<unsigned char> header = swap_header(zram_swap_bytes);
    if (write(device.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
      fail_errno("write swap header to /dev/zram0");
    if (fsync(device.get()) != 0) fail_errno("fsync /dev/zram0");
  }
  if (swapon("/dev/zram0", 0) != 0) fail_errno("swapon /dev/zram0");
}

void swap_on_zram_once() {
  if (read_file("/proc/swaps").find("/dev/zram0") == std::string::npos) swap_on_zram();
}

}  // namespace guest
