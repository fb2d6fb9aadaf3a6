// Memory pressure: trigger text, the pressure file's lines, and the watch that polls a trigger.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "io.hpp"
#include "line_format.hpp"
#include "ramglance/ramglance.hpp"

namespace ramglance {

namespace {

using namespace std::chrono_literals;

// The kernel reads both times as 32-bit counts of microseconds.
constexpr std::uint64_t longest_time_us = std::numeric_limits<std::uint32_t>::max();

struct TimeUnit {
  std::string_view name;
  std::uint64_t us;
};
// Largest first, as trigger_text picks them; parsing tries the two-letter names before "s".
constexpr std::array<TimeUnit, 3> time_units{{{"s", 1000000}, {"ms", 1000}, {"us", 1}}};

// A time at text[pos], "150ms", as microseconds above 0 that fit the kernel's 32 bits.
Result<std::chrono::microseconds> parse_time(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  // No time starts with 0: neither 0 nor a leading zero is one.
  if (pos < text.size() && text[pos] == '0') {
    return std::unexpected(detail::malformed(text, start, "a time above 0"));
  }
  const auto number = detail::parse_number(text, pos);
  if (!number) return std::unexpected(number.error());
  const auto unit = std::ranges::find_if(time_units.rbegin(), time_units.rend(), [&](auto u) {
    return detail::literal_at(text, pos, u.name);
  });
  if (unit == time_units.rend()) {
    // After the 'u' or 'm' of a two-letter unit, the text departs at the byte after it.
    if (pos < text.size() && (text[pos] == 'u' || text[pos] == 'm'))
      return std::unexpected(detail::malformed(text, pos + 1, "'s'"));
    return std::unexpected(detail::malformed(text, pos, "a unit, us, ms or s"));
  }
  pos += unit->name.size();
  std::uint64_t us;
  if (__builtin_mul_overflow(*number, unit->us, &us) || us > longest_time_us) {
    return std::unexpected(
        detail::out_of_range("time", start, {"more than ", std::to_string(longest_time_us), "us"}));
  }
  return std::chrono::microseconds(us);
}

constexpr std::string_view stall_name(Stall stall) {
  return stall == Stall::some ? "some" : "full";
}

// "12.34" at text[pos] as 1234: a whole number, a point, exactly two digits.
Result<std::uint64_t> parse_hundredths(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const auto whole = detail::parse_number(text, pos);
  if (!whole) return std::unexpected(whole.error());
  if (auto point = detail::expect_literal(text, pos, "."); !point) {
    return std::unexpected(std::move(point).error());
  }
  for (const std::size_t digit : {pos, pos + 1}) {
    if (digit >= text.size() || detail::digit_value(text[digit]) > 9) {
      return std::unexpected(detail::malformed(text, digit, "a digit"));
    }
  }
  const unsigned fraction =
      10 * detail::digit_value(text[pos]) + detail::digit_value(text[pos + 1]);
  pos += 2;
  std::uint64_t hundredths;
  if (__builtin_mul_overflow(*whole, 100u, &hundredths) ||
      __builtin_add_overflow(hundredths, fraction, &hundredths)) {
    return std::unexpected(
        detail::out_of_range("number", start, {"more than 2^64 - 1 hundredths"}));
  }
  return hundredths;
}

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n" at text[pos], for the stall NAME.
Result<StallFigures> parse_stall_line(std::string_view text, std::size_t& pos,
                                      std::string_view name) {
  StallFigures figures{};
  if (auto found = detail::expect_literal(text, pos, name); !found) {
    return std::unexpected(std::move(found).error());
  }
  const std::array<std::pair<std::string_view, std::uint64_t StallFigures::*>, 3> averages{
      {{" avg10=", &StallFigures::avg10},
       {" avg60=", &StallFigures::avg60},
       {" avg300=", &StallFigures::avg300}}};
  for (const auto& [key, member] : averages) {
    if (auto found = detail::expect_literal(text, pos, key); !found) {
      return std::unexpected(std::move(found).error());
    }
    const auto average = parse_hundredths(text, pos);
    if (!average) return std::unexpected(average.error());
    figures.*member = *average;
  }
  if (auto found = detail::expect_literal(text, pos, " total="); !found) {
    return std::unexpected(std::move(found).error());
  }
  const auto total = detail::parse_number(text, pos);
  if (!total) return std::unexpected(total.error());
  figures.total_us = *total;
  if (auto found = detail::expect_literal(text, pos, "\n"); !found) {
    return std::unexpected(std::move(found).error());
  }
  return figures;
}

// Whether this process has CAP_SYS_RESOURCE, which decides the windows the kernel takes from a
// pressure file it opens.
std::optional<bool> privileged_process() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return std::nullopt;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// PRIVILEGED: whether the file's opener had CAP_SYS_RESOURCE, unknown for a file handed in.
Error refused(const std::string& path, const PressureTrigger& trigger, int error,
              std::optional<bool> privileged) {
  // Root in a container, or under a bounding set that dropped it, lacks it too.
  const std::string_view lacking =
      privileged == false ? ", which this process lacks (even as root, it may)" : "";
  std::string why;
  if (error == EBUSY) {
    why = "this open file holds a trigger already";
  } else if (error == EPERM) {
    why = "this kernel takes no trigger from a file opened without CAP_SYS_RESOURCE";
    why += lacking;
  } else if (trigger.window > 10s) {
    why = "the window exceeds 10s, the longest the kernel takes";
  } else if (trigger.window < 500ms) {
    why = "6.1 kernels take no window under 500ms, and none takes it without CAP_SYS_RESOURCE";
    why += lacking;
  } else if (trigger.window % 2s != 0us && privileged != true) {
    why =
        "the kernel takes a window that is no multiple of 2s only from a file opened with "
        "CAP_SYS_RESOURCE";
    why += lacking;
  } else {
    why = "the kernel gave no reason of the kinds known";
  }
  Error refusal =
      detail::system_error(path, "the kernel refused the trigger " + trigger_text(trigger), error);
  refusal.code = Errc::trigger_refused;
  refusal.message += ": " + why;
  return refusal;
}

Error no_psi(const std::string& path, std::string_view failed, int error) {
  Error missing = detail::system_error(path, failed, error);
  missing.code = Errc::no_psi;
  missing.message +=
      ": the kernel keeps no pressure stall information (built without CONFIG_PSI, or booted "
      "with psi=0)";
  return missing;
}

bool on_file_system(const std::string& path, decltype(statfs::f_type) type) {
  struct statfs where {};
  return ::statfs(path.c_str(), &where) == 0 && where.f_type == type;
}

// Why the pressure file PATH is missing (ENOENT). Only the kernel's own places say anything of
// the kernel: a proc file system without its pressure directory, or a cgroup without its file,
// which the kernel leaves out when it keeps no PSI or none for cgroups. Anywhere else it is a
// missing file like any other.
Error missing_pressure_file(const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path parent = file.parent_path();
  if (on_file_system(parent, CGROUP2_SUPER_MAGIC)) {
    if (::access("/proc/pressure/memory", F_OK) != 0) return no_psi(path, "cannot open", ENOENT);
    Error disabled = no_psi(path, "cannot open", ENOENT);
    disabled.message = path +
                       ": cannot open: No such file or directory: cgroup pressure is disabled on "
                       "this kernel (booted with cgroup_disable=pressure); /proc/pressure/memory "
                       "takes a trigger for the whole system";
    return disabled;
  }
  if (parent.filename() == "pressure" && on_file_system(parent.parent_path(), PROC_SUPER_MAGIC))
    return no_psi(path, "cannot open", ENOENT);
  return detail::system_error(path, "cannot open", ENOENT);
}

}  // namespace

Result<std::chrono::microseconds> parse_pressure_time(std::string_view text) {
  std::size_t pos = 0;
  const auto time = parse_time(text, pos);
  if (time && pos != text.size())
    return std::unexpected(detail::malformed(text, pos, "end of data"));
  return time;
}

std::string pressure_time_text(std::chrono::microseconds time) {
  const auto us = static_cast<std::uint64_t>(time.count());
  // Microseconds divide every time, so the search always finds a unit.
  const auto unit = std::ranges::find_if(time_units, [&](auto u) { return us % u.us == 0; });
  return std::to_string(us / unit->us) + std::string(unit->name);
}

Result<PressureTrigger> parse_pressure_trigger(std::string_view text) {
  PressureTrigger trigger;
  if (text.empty() || (text[0] != 's' && text[0] != 'f'))
    return std::unexpected(detail::malformed(text, 0, "some or full"));
  trigger.stall = text[0] == 'f' ? Stall::full : Stall::some;
  std::size_t pos = 0;
  if (auto stall = detail::expect_literal(text, pos, stall_name(trigger.stall)); !stall) {
    return std::unexpected(std::move(stall).error());
  }
  if (auto colon = detail::expect_literal(text, pos, ":"); !colon) {
    return std::unexpected(std::move(colon).error());
  }
  const std::size_t threshold_at = pos;
  const auto threshold = parse_time(text, pos);
  if (!threshold) return std::unexpected(threshold.error());
  if (auto slash = detail::expect_literal(text, pos, "/"); !slash) {
    return std::unexpected(std::move(slash).error());
  }
  const auto window = parse_time(text, pos);
  if (!window) return std::unexpected(window.error());
  if (pos != text.size()) return std::unexpected(detail::malformed(text, pos, "end of data"));
  if (*threshold > *window) {
    return std::unexpected(
        detail::out_of_range("threshold", threshold_at, {"longer than the window"}));
  }
  trigger.threshold = *threshold;
  trigger.window = *window;
  return trigger;
}

std::string trigger_text(const PressureTrigger& trigger) {
  return std::string(stall_name(trigger.stall)) + ':' + pressure_time_text(trigger.threshold) +
         '/' + pressure_time_text(trigger.window);
}

Result<Pressure> parse_pressure(std::string_view text) {
  std::size_t pos = 0;
  const auto some = parse_stall_line(text, pos, "some");
  if (!some) return std::unexpected(some.error());
  const auto full = parse_stall_line(text, pos, "full");
  if (!full) return std::unexpected(full.error());
  if (pos != text.size()) return std::unexpected(detail::malformed(text, pos, "end of data"));
  return Pressure{.some = *some, .full = *full};
}

Result<Pressure> read_memory_pressure(std::string_view proc_dir) {
  return detail::read_parsed(detail::join(proc_dir, "pressure/memory"), parse_pressure);
}

Result<PressureFile> PressureFile::open(std::string_view proc_dir) {
  std::string path = detail::join(proc_dir, "pressure/memory");
  auto fd = detail::open_regular(AT_FDCWD, path.c_str(), path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return PressureFile(std::move(path), std::move(*fd));
}

PressureFile::PressureFile(PressureFile&& other) noexcept = default;
PressureFile& PressureFile::operator=(PressureFile&& other) noexcept = default;
PressureFile::~PressureFile() = default;

Result<Pressure> PressureFile::read() const {
  // Two lines of at most 72 bytes each, every number at its largest: a longer file is refused
  // within what fits.
  std::array<char, 256> text;
  const ssize_t got =
      detail::retry_interrupted([&] { return ::pread(fd_.get(), text.data(), text.size(), 0); });
  if (got < 0) return std::unexpected(detail::system_error(path_, "cannot read", errno));
  auto pressure = parse_pressure({text.data(), static_cast<std::size_t>(got)});
  if (!pressure) return std::unexpected(detail::with_path(path_, std::move(pressure).error()));
  return pressure;
}

Result<PressureWatch> PressureWatch::open(const PressureTrigger& trigger, std::string_view path) {
  const std::string name(path);
  // Non-blocking, so that a FIFO in its place cannot hold the open up.
  const ScopedFd fd(::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT ? missing_pressure_file(name)
                                           : detail::system_error(name, "cannot open", errno));
  }
  // Registering writes the trigger into the file: anywhere but the kernel's own pressure files
  // that would overwrite it, as a --proc copy of /proc would be.
  struct statfs where {};
  if (::fstatfs(fd.get(), &where) != 0)
    return std::unexpected(detail::system_error(name, "cannot statfs", errno));
  if (where.f_type != PROC_SUPER_MAGIC && where.f_type != CGROUP2_SUPER_MAGIC) {
    Error elsewhere = no_psi(name, "not a pressure file", EINVAL);
    elsewhere.message = name +
                        ": not a pressure file: it is on neither proc nor cgroup2, and a trigger "
                        "written to it would overwrite it";
    return std::unexpected(elsewhere);
  }
  return registered(trigger, fd.get(), path, privileged_process());
}

Result<PressureWatch> PressureWatch::open(const PressureTrigger& trigger, int fd,
                                          std::string_view path) {
  return registered(trigger, fd, path, std::nullopt);
}

Result<PressureWatch> PressureWatch::registered(const PressureTrigger& trigger, int fd,
                                                std::string_view path,
                                                std::optional<bool> privileged) {
  PressureWatch watch(trigger, path);
  watch.pressure_fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (watch.pressure_fd_.get() < 0) {
    return std::unexpected(detail::system_error(watch.path_, "cannot duplicate", errno));
  }
  watch.stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (watch.stop_fd_.get() < 0)
    return std::unexpected(detail::system_error(watch.path_, "eventfd", errno));

  // The kernel takes the text up to its last byte, which it overwrites with a NUL: send the NUL.
  const std::string text = std::string(stall_name(trigger.stall)) + ' ' +
                           std::to_string(trigger.threshold.count()) + ' ' +
                           std::to_string(trigger.window.count());
  const ssize_t written = detail::retry_interrupted(
      [&] { return ::write(watch.pressure_fd_.get(), text.c_str(), text.size() + 1); });
  if (written < 0) {
    if (errno == EOPNOTSUPP) return std::unexpected(no_psi(watch.path_, "cannot register", errno));
    if (errno == EINVAL || errno == EBUSY || errno == EPERM) {
      return std::unexpected(refused(watch.path_, trigger, errno, privileged));
    }
    return std::unexpected(detail::system_error(watch.path_, "cannot register a trigger", errno));
  }
  return watch;
}

PressureWatch::PressureWatch(PressureWatch&& other) noexcept = default;
PressureWatch& PressureWatch::operator=(PressureWatch&& other) noexcept = default;
PressureWatch::~PressureWatch() = default;

void PressureWatch::stop() const noexcept {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and it is readable then all the same.
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_.get(), &one, sizeof one);
}

Result<PressureEvent> PressureWatch::wait(const Reader& reader,
                                          std::chrono::milliseconds timeout) const {
  const bool limited = timeout >= 0ms;
  // An unlimited wait reads no clock: nothing between poll and the snapshot but the flags.
  const auto deadline = limited ? std::chrono::steady_clock::now() + timeout
                                : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    std::array<pollfd, 2> fds{{{pressure_fd_.get(), POLLPRI, 0}, {stop_fd_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::system_error(path_, "poll", errno));
    }
    if (fds[1].revents != 0) return PressureEvent{Wake::stopped};
    const short events = fds[0].revents;
    if (events & (POLLERR | POLLHUP | POLLNVAL)) {
      const std::string_view flag = events & POLLERR   ? "POLLERR"
                                    : events & POLLHUP ? "POLLHUP"
                                                       : "POLLNVAL";
      return std::unexpected(Error{Errc::unreadable, 0,
                                   path_ + ": in error (" + std::string(flag) +
                                       "): the trigger is gone, or the file with it",
                                   0, path_});
    }
    if (events & POLLPRI) {
      auto snapshot = reader.snapshot();
      if (!snapshot) return std::unexpected(std::move(snapshot).error());
      return PressureEvent{Wake::pressure, *snapshot};
    }
    // Whatever woke poll, a limited wait ends at its deadline.
    if (limited && std::chrono::steady_clock::now() >= deadline) {
      return PressureEvent{Wake::timed_out};
    }
  }
}

}  // namespace ramglance
