/*
 * Moves memory counters through plain system calls: written anonymous pages, a swap device on
 * zram, and reads that fill the page cache. page_out() needs swap to be on first, since anonymous
 * pages can leave memory only for swap.
 */
#include "memory_load.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "system.hpp"
#include "tap.hpp"

namespace guest {

TouchedAnonymousMemory::TouchedAnonymousMemory(std::size_t bytes) : bytes_(bytes) {
  start_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start_ == MAP_FAILED) fail_errno(cat("mmap ", bytes, " bytes"));
  auto* bytes_at = static_cast<volatile unsigned char*>(start_);
  // mmap only reserves addresses; one write per page makes the kernel allocate it, and volatile
  // keeps the compiler from dropping the writes.
  for (std::size_t offset = 0; offset < bytes; offset += page_size()) bytes_at[offset] = 1;
}

TouchedAnonymousMemory::~TouchedAnonymousMemory() { munmap(start_, bytes_); }

void TouchedAnonymousMemory::page_out() {
  if (madvise(start_, bytes_, MADV_PAGEOUT) != 0) fail_errno("madvise MADV_PAGEOUT");
}

namespace {

// The first page of a version 1 swap area: the header fields sit after 1 KiB
// of boot block, the signature ends the page.
std::vector<unsigned char> swap_header(std::size_t bytes) {
  const std::size_t page = page_size();
  std::vector<unsigned char> header(page, 0);
  const std::uint32_t version = 1;
  // Pages count from 0, the header's own included: 128 MiB in 4 KiB pages is 32768 of them, so the
  // last is 32767.
  const std::uint32_t last_page = static_cast<std::uint32_t>(bytes / page - 1);
  std::memcpy(&header[1024], &version, sizeof version);
  std::memcpy(&header[1028], &last_page, sizeof last_page);
  // nr_badpages at 1032 stays 0.
  static constexpr char signature[] = "SWAPSPACE2";
  // The terminating NUL is left out, so the signature ends exactly at the page's last byte.
  std::memcpy(&header[page - 10], signature, 10);
  return header;
}

}  // namespace

void swap_on_zram(std::size_t bytes) {
  // The size comes first, as zram has no capacity before it; a device already sized refuses
  // another.
  write_file("/sys/block/zram0/disksize", std::to_string(bytes));
  {
    Fd device = open_or_fail("/dev/zram0", O_WRONLY);
    std::vector<unsigned char> header = swap_header(bytes);
    if (write(device.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
      fail_errno("write swap header to /dev/zram0");
    if (fsync(device.get()) != 0) fail_errno("fsync /dev/zram0");
  }
  if (swapon("/dev/zram0", 0) != 0) fail_errno("swapon /dev/zram0");
}

// Leaves the descriptor's offset at the end, so a second call on it returns 0 unless it is
// rewound.
std::uint64_t read_block_device(const Fd& device) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = read(device.get(), buffer.data(), buffer.size());
    if (got < 0) fail_errno("read the block device");
    if (got == 0) return total;
    total += got;
  }
}

}  // namespace guest
