/*
 * Keeps a pseudo-terminal's master reporting POLLPRI on demand, and counts the read system calls
 * of an operation run in a forked child. Construction readies the master before it opens the other
 * end; firing then works on that other end, while watching and quenching work on the master. The
 * count shares no state with this: parent and child take turns through ptrace stops until the
 * child ends.
 */
#include "bench/bench_instruments.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tap.hpp"

namespace guest {

FiredFile::FiredFile() {
  int off = 0, on = 1;
  // TIOCGPTPEER below fails while the pair is locked, and outside packet mode a flush would leave
  // the master nothing to report.
  if (ioctl(master_.get(), TIOCSPTLCK, &off) != 0 || ioctl(master_.get(), TIOCPKT, &on) != 0)
    fail_errno("unlock /dev/ptmx in packet mode");
  other_end_.emplace(ioctl(master_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (other_end_->get() < 0) fail_errno("TIOCGPTPEER");
}

ramglance::PressureWatch FiredFile::watch(const ramglance::PressureTrigger& trigger) const {
  auto watch = ramglance::PressureWatch::open(trigger, master_.get(), "/dev/ptmx");
  if (!watch) fail(watch.error().message);
  return std::move(*watch);
}

void FiredFile::fire() const {
  if (tcflush(other_end_->get(), TCIFLUSH) != 0) fail_errno("tcflush");
}

void FiredFile::quench() const {
  char status;
  // Blocks unless fire() came first, as no status byte is waiting then.
  if (read(master_.get(), &status, 1) != 1) fail_errno("read /dev/ptmx");
}

Fd FiredFile::open_master() {
  if (mkdir("/dev/pts", 0755) != 0 && errno != EEXIST) fail_errno("mkdir /dev/pts");
  if (mount("devpts", "/dev/pts", "devpts", 0, nullptr) != 0 && errno != EBUSY)
    fail_errno("mount devpts");
  return open_or_fail("/dev/ptmx", O_RDWR | O_NOCTTY);
}

std::uint64_t read_calls(const std::function<void()>& operation) {
  const pid_t child = fork();
  if (child < 0) fail_errno("fork");
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // Holds the child until the parent has set its options, so that no call of the operation goes
    // unseen.
    raise(SIGSTOP);
    try {
      operation();
    } catch (const std::exception& error) {
      print_line(cat("# ", error.what()));
      _exit(1);
    }
    _exit(0);
  }
  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) fail("no traced child");
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
    fail_errno("PTRACE_SETOPTIONS");
  std::uint64_t reads = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) fail_errno("PTRACE_SYSCALL");
    if (waitpid(child, &status, 0) != child) fail_errno("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    __ptrace_syscall_info info{};
    // A system call stops the child at entry and again at exit; taking entries alone counts one
    // pread64 once. TRACESYSGOOD's 0x80 tells these stops from signals.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80) ||
        ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    const auto call = static_cast<long>(info.entry.nr);
    reads += call == SYS_read || call == SYS_pread64 || call == SYS_readv || call == SYS_preadv ||
             call == SYS_preadv2;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the traced operation failed");
  return reads;
}

}  // namespace guest
