/*
 * Starts the command in a forked child that gives up root, optionally changes its SELinux domain
 * and then execs, while the parent polls and collects the result. Standard output and error go to
 * memory files, not pipes, so the child never blocks on a parent that is not reading. The
 * constructor forks at once; running() only looks at the child, and wait() reaps it and reads both
 * files. After wait() the object no longer has a child, so neither may be called again.
 */
#include "workload/shell_command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "tap.hpp"

namespace guest {

namespace {

Fd memory_file(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) fail_errno("memfd_create");
  return Fd(fd);
}

// In the child, before exec: a failure goes to its standard error, which
// the parent reads as the command's own.
[[noreturn]] void child_fails(const std::string& what) {
  const std::string line = cat("before exec: ", what, ": ", errno_name(errno), "\n");
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be flushed twice.
  _exit(127);
}

// A process that gave up root keeps no capability unless it asked to.
void expect_no_capabilities() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    for (std::string_view set : {"CapPrm:", "CapEff:", "CapAmb:"})
      if (line.starts_with(set) && line.find_first_not_of("0\t", set.size()) != std::string::npos)
        child_fails(cat("capabilities left: ", line));
}

[[noreturn]] void become_shell_and_exec(const std::vector<std::string>& argv,
                                        std::string_view domain) {
  // Groups go first: once setuid has given up root, the process may no longer change them.
  if (setgroups(0, nullptr) != 0) child_fails("setgroups");
  if (setgid(shell_uid) != 0) child_fails("setgid");
  if (setuid(shell_uid) != 0) child_fails("setuid");
  expect_no_capabilities();
  if (!domain.empty()) {
    // Writing here changes the domain of the running process, so the exec that follows already
    // happens in it.
    const int attr = open("/proc/self/attr/current", O_WRONLY | O_CLOEXEC);
    if (attr < 0 || write(attr, domain.data(), domain.size()) < 0)
      child_fails(cat("enter ", domain));
    close(attr);
  }
  std::vector<char*> pointers;
  // The pointers borrow from argv, which must stay unchanged until execve.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  char path[] = "PATH=/";
  char* environment[] = {path, nullptr};
  // Returns only on failure.
  execve(pointers[0], pointers.data(), environment);
  child_fails(cat("execve ", argv[0]));
}

std::string contents(const Fd& file) {
  // The child's descriptors are duplicates sharing this file offset, so it stands where the child
  // stopped writing; without the rewind the read would find nothing.
  if (lseek(file.get(), 0, SEEK_SET) != 0) fail_errno("lseek");
  return read_to_end(file);
}

}  // namespace

ShellCommand::ShellCommand(std::initializer_list<std::string_view> args, std::string_view domain)
    : out_(memory_file("stdout")), err_(memory_file("stderr")) {
  std::vector<std::string> argv{std::string(command_binary)};
  text_ = "ramglance";
  for (std::string_view arg : args) {
    argv.emplace_back(arg);
    text_ += cat(" ", arg);
  }
  child_ = fork();
  if (child_ < 0) fail_errno("fork");
  if (child_ == 0) {
    // dup2 leaves close-on-exec off on the copies, so they survive the exec while the originals
    // close. Standard error may not be in place yet, hence a bare exit without a message.
    if (dup2(out_.get(), STDOUT_FILENO) < 0 || dup2(err_.get(), STDERR_FILENO) < 0) _exit(127);
    become_shell_and_exec(argv, domain);
  }
}

ShellCommand::~ShellCommand() {
  // Positive only while the child has not been reaped, so a process id that may have been reused
  // is not killed.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
}

bool ShellCommand::running() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child for wait() to reap. With WNOHANG, si_pid stays 0 while the child
  // runs.
  if (waitid(P_PID, child_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) fail_errno("waitid");
  return info.si_pid == 0;
}

Finished ShellCommand::wait() {
  int status = 0;
  if (waitpid(child_, &status, 0) != child_) fail_errno("waitpid");
  child_ = -1;
  Finished finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents(out_), contents(err_)};
  // Checked after the files are read, so that the message can carry what the command wrote to
  // standard error.
  if (!WIFEXITED(status)) fail(cat(text_, " died with status ", status, ": ", finished.err));
  return finished;
}

Finished run_shell_command(std::initializer_list<std::string_view> args, std::string_view domain,
                           int status) {
  // A command that should end at once but waits (a trigger taken that
  // should have been refused) fails here rather than at the boot's timeout;
  // a busy host's emulated guest may take seconds to run one that ends.
  constexpr auto patience = std::chrono::seconds(60);
  ShellCommand command(args, domain);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (command.running()) {
    if (std::chrono::steady_clock::now() > deadline)
      fail(cat(command.text(), " still runs after ", patience.count(), " s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has ended by now, so this does not block.
  Finished finished = command.wait();
  if (finished.status != status) {
    fail(cat(command.text(), " exited with ", finished.status, " instead of ", status, ": ",
             finished.err));
  }
  return finished;
}

}  // namespace guest
