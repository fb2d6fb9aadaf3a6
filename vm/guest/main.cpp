// /init of the test guest: mounts what the checks need, runs the suite named
// on the kernel command line as TAP on the console, echoes the kernel log
// for the host to scan, and powers the machine off.
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench.hpp"
#include "demo.hpp"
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

int run_suite(const std::string& name) {
  if (name == "demo") {
    run_demo();
    return 0;
  }
  if (name.starts_with(bench_prefix)) {
    run_bench(std::string_view(name).substr(bench_prefix.size()));
    return 0;
  }
  const Suite* suite = find_suite(name);
  if (!suite) fail(cat("no suite named ", quoted(name)));
  return run_checks(suite->checks);
}

}  // namespace

int main() {
  try {
    mount_or_fail("proc", "/proc");
    mount_or_fail("sysfs", "/sys");
    mount_or_fail("devtmpfs", "/dev");
    // From here on the kernel's messages would interleave with the TAP
    // lines; keep them off the console and echo them whole at the end.
    const KernelLog log;
    constexpr int set_console_level = 8;  // SYSLOG_ACTION_CONSOLE_LEVEL
    constexpr int only_emergencies = 1;
    klogctl(set_console_level, nullptr, only_emergencies);

    run_suite(kernel_parameter("ramglance.suite").value_or("main"));

    for (const KernelLog::Record& record : log.since_start())
      print_line(cat("kmsg: ", record.text));
  } catch (const std::exception& error) {
    print_line(cat("Bail out! ", error.what()));
  }
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
