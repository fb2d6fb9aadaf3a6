// The watch that polls a pressure trigger: registering it, its refusals, and the waits.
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
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "io.hpp"
#include "ramglance/pressure.hpp"

namespace ramglance {

namespace {

using namespace std::chrono_literals;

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

bool PressureWatch::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec timeout{.tv_sec = static_cast<time_t>(seconds.count()),
                           .tv_nsec = static_cast<long>((left - seconds).count())};
    pollfd stop{stop_fd_.get(), POLLIN, 0};
    const int ready = ::ppoll(&stop, 1, &timeout, nullptr);
    if (ready > 0) return false;
    // Failing otherwise, ppoll has nothing to wait on: the poll after it comes early, not never.
    if (ready == 0 || errno != EINTR) return true;
  }
}

}  // namespace ramglance
