// Runs one QEMU boot under a time limit and keeps what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vm {

struct QemuRun {
  std::string console;  // standard output and error, merged
  bool timed_out = false;
  int exit_status = 0;  // as from waitpid
  std::chrono::duration<double> elapsed{};
};

// Starts `command` with no input, copies its output to `console_log` as it
// comes, and kills it once `limit` has passed.
QemuRun run_qemu(const std::vector<std::string>& command, std::chrono::seconds limit,
                 const std::filesystem::path& console_log);

}  // namespace vm
