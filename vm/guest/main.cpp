// /init of the test guest: mounts what the checks need, runs the suite named
// on the kernel command line as TAP on the console, echoes the kernel log
// for the host to scan, and powers the machine off.
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "bench.hpp"
#include "demo.hpp"
#include "protocol.hpp"
#include "reports.hpp"
#include "suites.hpp"
#include "system.hpp"
#include "tap.hpp"

namespace {

using namespace guest;

void mount_or_fail(const char* type, const char* target) {
  mkdir(target, 0755);
  if (mount(type, target, type, 0, nullptr) != 0) fail_errno(cat("mount ", type, " on ", target));
}

// ramglance.suite=bench-MODE runs a benchmark instead of checks.
constexpr std::string_view bench_prefix = "bench-";

void run_suite(const std::string& name) {
  if (name == protocol::suite::demo) {
    run_demo();
    return;
  }
  if (name.starts_with(bench_prefix)) {
    run_bench(std::string_view(name).substr(bench_prefix.size()));
    return;
  }
  const Suite* suite = find_suite(name);
  if (!suite) fail(cat("no suite named ", quoted(name)));
  run_checks(suite->checks);
}

constexpr int set_console_level = 8;  // SYSLOG_ACTION_CONSOLE_LEVEL
constexpr int only_emergencies = 1;
constexpr int every_level = 8;

// With the console showing every level again, whatever the kernel logs
// from here on, up to power-off, reaches the host directly; what it logged
// before is echoed, with the caller, so that the host can tell one report's
// lines from another's. A record the log buffer overwrote is counted, not
// passed over.
void echo_kernel_log(const KernelLog& log) {
  klogctl(set_console_level, nullptr, every_level);
  std::optional<std::uint64_t> next = log.start();
  std::uint64_t lost = 0;
  for (const KernelLog::Record& record : log.since_start()) {
    if (next && record.sequence > *next) lost += record.sequence - *next;
    next = record.sequence + 1;
    print_line(cat(protocol::echoed, '[', record.caller, "] ", record.text));
  }
  if (lost) print_line(cat(protocol::log_lost, lost));
}

}  // namespace

int main() {
  std::optional<KernelLog> log;
  try {
    mount_or_fail("proc", "/proc");
    mount_or_fail("sysfs", "/sys");
    mount_or_fail("devtmpfs", "/dev");
    // From here on the kernel's messages would interleave with the TAP
    // lines; keep them off the console and echo them whole at the end.
    log.emplace();
    klogctl(set_console_level, nullptr, only_emergencies);
    run_suite(
        kernel_parameter(protocol::suite_parameter).value_or(std::string(protocol::suite::main)));
  } catch (const std::exception& error) {
    print_line(cat("Bail out! ", error.what()));
  }
  try {
    if (log) echo_kernel_log(*log);
  } catch (const std::exception& error) {
    print_line(cat("Bail out! echoing the kernel log: ", error.what()));
  }
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
