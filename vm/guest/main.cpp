// /init of the test guest: mounts what the checks need, writes to the
// console the kernel command line names, loads the kernel's modules the
// checks need, runs the suite named on the kernel command line as TAP on
// the console, echoes the kernel log for the host to scan, and powers the
// machine off.
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "bench/bench.hpp"
#include "boot.hpp"
#include "demo.hpp"
#include "protocol.hpp"
#include "suites.hpp"
#include "tap.hpp"
#include "workload/kernel_log.hpp"
#include "workload/reports.hpp"
#include "workload/system.hpp"

namespace {

using namespace guest;

void mount_or_fail(const char* type, const char* target) {
  mkdir(target, 0755);
  if (mount(type, target, type, 0, nullptr) != 0) fail_errno(cat("mount ", type, " on ", target));
}

void run_suite(const std::string& name, std::string_view unmet) {
  if (name == protocol::suite::demo) {
    run_demo();
    return;
  }
  if (name.starts_with(protocol::bench::suite_prefix)) {
    run_bench(name);
    return;
  }
  const Suite* suite = find_suite(name);
  if (!suite) fail(cat("no suite named ", quoted(name)));
  run_checks(suite->checks, unmet);
}

void set_console_level(int level) {
  constexpr int console_level = 8;  // SYSLOG_ACTION_CONSOLE_LEVEL
  if (klogctl(console_level, nullptr, level) != 0)
    fail_errno(cat("set the console level to ", level));
}
constexpr int only_emergencies = 1;
constexpr int every_level = 8;

// What the kernel logged while the checks ran, echoed with the caller so
// that the host can tell one report's lines from another's. A record the
// log buffer overwrote is counted, not passed over.
void echo_kernel_log(const KernelLog& log) {
  const std::vector<KernelLog::Record> records = log.since_start();
  for (const KernelLog::Record& record : records)
    print_line(cat(protocol::echoed, '[', record.caller, "] ", record.text));
  if (const std::uint64_t lost = log.lost_before(records))
    print_line(cat(protocol::log_lost, lost));
}

void or_bail_out(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    print_line(cat("Bail out! ", error.what()));
  }
}

}  // namespace

int main() {
  std::optional<KernelLog> log;
  or_bail_out([&] {
    mount_or_fail("proc", "/proc");
    mount_or_fail("sysfs", "/sys");
    const bool dev_on_tmpfs = mount_dev();
    if (const auto tty = kernel_parameter(protocol::console_parameter)) write_to_console(*tty);
    load_kernel_modules();
    if (dev_on_tmpfs) make_device_nodes();
    // From here on the kernel's messages would interleave with the TAP
    // lines; keep them off the console and echo them whole at the end.
    log.emplace();
    set_console_level(only_emergencies);
    run_suite(
        kernel_parameter(protocol::suite_parameter).value_or(std::string(protocol::suite::main)),
        kernel_parameter(protocol::unmet_parameter).value_or(""));
  });
  // Whatever became of the checks: from here to power-off the kernel's
  // messages reach the host directly, and those before are echoed.
  or_bail_out([] { set_console_level(every_level); });
  if (log) or_bail_out([&] { echo_kernel_log(*log); });
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
