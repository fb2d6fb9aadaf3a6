// The ramglance binary the host puts beside /init, run as an engineer runs
// it from adb shell on a device: exec'd as Android's shell user with no
// capability left, and under SELinux in the domain given.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "workload/system.hpp"

namespace guest {

inline constexpr std::string_view command_binary = "/ramglance";
// Android's shell user and group (AID_SHELL).
inline constexpr uid_t shell_uid = 2000;

struct Finished {
  int status;  // the exit status
  std::string out;
  std::string err;
};

// The binary started with `args`, in `domain` unless it is empty; what it
// writes is kept in memory files until it ends.
class ShellCommand {
 public:
  ShellCommand(std::initializer_list<std::string_view> args, std::string_view domain);
  ShellCommand(const ShellCommand&) = delete;
  ShellCommand& operator=(const ShellCommand&) = delete;
  // Kills it if it still runs.
  ~ShellCommand();

  bool running();
  Finished wait();
  // "ramglance --json" and so on, to name it in a failure.
  const std::string& text() const { return text_; }

 private:
  pid_t child_ = -1;
  Fd out_;
  Fd err_;
  std::string text_;
};

// Runs the binary to its end and fails unless it exits with `status`
// within 10 s.
Finished run_shell_command(std::initializer_list<std::string_view> args, std::string_view domain,
                           int status = 0);

}  // namespace guest
