/*
 * Forks a child that execs the given command, then gathers its merged output through a pipe into
 * both memory and a log file. The parent loops on poll and read until end of file or the deadline,
 * when it kills the child. Both exits lead to the same waitpid, so the child is reaped and its
 * status recorded.
 */
#include "qemu.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace vm {

namespace {

[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// In the child: input from /dev/null, both outputs into the pipe, then exec.
[[noreturn]] void exec_with_output_to(int pipe_write, const std::vector<std::string>& command) {
  int null = open("/dev/null", O_RDONLY);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(pipe_write, STDOUT_FILENO) < 0 ||
      dup2(pipe_write, STDERR_FILENO) < 0)
    _exit(126);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  const char message[] = "ramglance-vm: cannot start QEMU\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(127);
}

}  // namespace

QemuRun run_qemu(const std::vector<std::string>& command, std::chrono::seconds limit,
                 const std::filesystem::path& console_log) {
  using clock = std::chrono::steady_clock;
  std::ofstream log(console_log, std::ios::binary);
  if (!log) throw std::runtime_error("cannot write " + console_log.string());

  int pipe_ends[2];
  // Close-on-exec drops both original pipe ends at exec; the dup2 copies on stdout and stderr
  // don't inherit the flag and stay open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("pipe2");
  const auto start = clock::now();
  pid_t child = fork();
  if (child < 0) fail_errno("fork");
  if (child == 0) exec_with_output_to(pipe_ends[1], command);
  // While the parent held this write end, read could never report end of file.
  close(pipe_ends[1]);

  QemuRun run;
  const auto deadline = start + limit;
  char buffer[8192];
  for (;;) {
    // Truncates to whole milliseconds, so 0.9 ms left counts as 0 and ends the run.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    pollfd output{pipe_ends[0], POLLIN, 0};
    int ready = poll(&output, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    // The next pass finds the deadline reached and does the kill.
    if (ready == 0) continue;
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // QEMU closed its output: it is exiting
    run.console.append(buffer, got);
    log.write(buffer, got);
    log.flush();
  }
  close(pipe_ends[0]);
  // Stores the raw wait status: exit code 127 appears as 32512 (127 * 256), death by SIGKILL as 9.
  if (waitpid(child, &run.exit_status, 0) != child) fail_errno("waitpid");
  run.elapsed = clock::now() - start;
  return run;
}

}  // namespace vm
