/*
 * Registers pressure triggers through ramglance's PressureWatch and compares the results with the
 * kernel's rules: which triggers it takes from whom, that an idle guest ends no wait early, that
 * removing a cgroup ends one with an error, and how a kernel without PSI is reported. Texts in the
 * table go through the library's parser first, then to the kernel as a watch is opened; a refusal
 * comes back as an error with a code, an errno and a message. The other checks share one trigger.
 * The last check needs a boot with psi=0, where the others cannot pass.
 */
#include "checks/pressure_checks.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "tap.hpp"
#include "workload/cgroup.hpp"
#include "workload/system.hpp"

namespace guest {

using namespace std::chrono_literals;

// 10 ms of stall within 500 ms. The window is the shortest that 6.1 takes, and no multiple of 2 s,
// so whoever opens the file needs CAP_SYS_RESOURCE.
const ramglance::PressureTrigger pressure_trigger{ramglance::Stall::some, 10ms, 500ms};

namespace {

constexpr std::string_view pressure_file = "/proc/pressure/memory";
constexpr uid_t nobody = 65534;

bool kernel_is_6_1() {
  utsname name;
  if (uname(&name) != 0) fail_errno("uname");
  // The dot at the end matters: "6.12.5" does not start with "6.1.".
  return std::string_view(name.release).starts_with("6.1.");
}

// A text the library cannot parse ends the check here, so that it is not taken for a refusal by
// the kernel.
ramglance::PressureTrigger trigger(std::string_view text) {
  auto parsed = ramglance::parse_pressure_trigger(text);
  if (!parsed) fail(cat(text, ": ", parsed.error().message));
  return *parsed;
}

// Registers TEXT, on FD if there is one, and fails unless the kernel
// answers with REFUSAL (0: takes it).
void expect_answer(std::string_view who, std::string_view text, int refusal,
                   std::optional<int> fd = std::nullopt) {
  const auto watch = fd ? ramglance::PressureWatch::open(trigger(text), *fd, pressure_file)
                        : ramglance::PressureWatch::open(trigger(text), pressure_file);
  const int got = watch ? 0 : watch.error().os_error;
  if (got != refusal) {
    fail(cat(who, ", ", text, ": expected ",
             refusal == 0 ? "the trigger taken" : errno_name(refusal), ", got ",
             watch ? "the trigger taken" : watch.error().message));
  }
  if (!watch && watch.error().code != ramglance::Errc::trigger_refused)
    fail(cat(who, ", ", text, ": refused, but not as trigger_refused: ", watch.error().message));
}

// Whether the thread TID of this process is blocked in poll or ppoll, as
// one is that waits on a watch, within PATIENCE.
bool blocked_in_poll(pid_t tid, std::chrono::seconds patience) {
  const std::string syscall = cat("/proc/self/task/", tid, "/syscall");
  for (const auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    // "running" for a thread in no system call, which reads as no number
    const long number = std::strtol(read_file(syscall).c_str(), nullptr, 10);
#ifdef SYS_poll
    // Some architectures, arm64 among them, have only ppoll and define no SYS_poll.
    if (number == SYS_poll) return true;
#endif
    if (number == SYS_ppoll) return true;
  }
  return false;
}

}  // namespace

void triggers_follow_the_kernels_rules() {
  const bool old_kernel = kernel_is_6_1();
  struct Row {
    std::string_view text;
    // The errno expected, or 0 for a trigger that is taken.
    int as_root;
    int as_nobody;  // on a file of its own opening
  };
  // Windows up to 10 s, from 500 ms on 6.1; without CAP_SYS_RESOURCE on the
  // opener a multiple of 2 s.
  const Row rows[] = {
      {"some:150ms/1s", 0, EINVAL},
      {"full:500ms/2s", 0, 0},
      {"some:50ms/100ms", old_kernel ? EINVAL : 0, EINVAL},
      {"some:1s/9s", 0, EINVAL},
      {"some:1s/10s", 0, 0},
      {"some:1s/11s", EINVAL, EINVAL},
      {"some:2s/4s", 0, 0},
  };
  // For example, some:50ms/100ms is refused to root on 6.1 for a window under 500 ms; 6.12 takes
  // it from root but not from nobody, as 100 ms is no multiple of 2 s.
  for (const Row& row : rows) {
    expect_answer("as root", row.text, row.as_root);
    run_as(nobody, nobody, [&] { expect_answer("as nobody", row.text, row.as_nobody); });
  }
  // The kernel judges who opened the file, not who writes the trigger.
  const Fd opened_by_root = open_or_fail(pressure_file, O_RDWR | O_CLOEXEC);
  // In the table, nobody is refused this same trigger on a file of its own opening.
  run_as(nobody, nobody, [&] {
    expect_answer("as nobody on root's file", "some:150ms/1s", 0, opened_by_root.get());
  });
  note(cat(std::size(rows) * 2 + 1, " triggers answered as ", old_kernel ? "6.1" : "6.12",
           " answers them"));
}

void idle_guest_fires_no_trigger() {
  auto reader = ramglance::Reader::open();
  if (!reader) fail(reader.error().message);
  const auto watch = ramglance::PressureWatch::open(pressure_trigger, pressure_file);
  if (!watch) fail(watch.error().message);
  const auto before = ramglance::read_memory_pressure();
  // 4 windows of 500 ms make a wait of 2 s.
  constexpr int windows = 4;
  const auto event = watch->wait(
      *reader,
      windows * std::chrono::duration_cast<std::chrono::milliseconds>(pressure_trigger.window));
  const auto after = ramglance::read_memory_pressure();
  if (!event) fail(event.error().message);
  if (!before || !after) fail("cannot read " + std::string(pressure_file));
  if (event->wake != ramglance::Wake::timed_out) {
    fail(cat(ramglance::trigger_text(pressure_trigger), " fired in an idle guest: some stall grew ",
             after->some.total_us - before->some.total_us, " us"));
  }
  note(cat("no event of ", ramglance::trigger_text(pressure_trigger), " in ", windows,
           " windows; some stall grew ", after->some.total_us - before->some.total_us, " us"));
}

void watch_on_a_removed_cgroup_fails() {
  auto reader = ramglance::Reader::open();
  if (!reader) fail(reader.error().message);
  // Optional, so that the cgroup can be removed in the middle of the check.
  std::optional<MemoryCgroup> cgroup;
  cgroup.emplace("pressure-gone", std::uint64_t{64} << 20);
  const std::string path = cat(cgroup->path(), "/memory.pressure");
  const auto watch = ramglance::PressureWatch::open(pressure_trigger, path);
  if (!watch) fail(watch.error().message);
  // Removed while the wait is on: the kernel must wake it.
  constexpr auto patience = 60s;
  std::promise<pid_t> waiting;
  // Written by the thread and read after the join. Like the reader, the watch and the promise, it
  // is declared before the thread, so on an early exit the thread is joined while they still
  // exist.
  std::optional<ramglance::Result<ramglance::PressureEvent>> woken;
  // Joined on its way out too, should the check fail before it is woken.
  std::jthread waiter([&] {
    // Sent before the wait begins, so the id alone does not show that the thread is waiting;
    // blocked_in_poll finds that out.
    waiting.set_value(gettid());
    woken = watch->wait(*reader, patience);
  });
  const bool blocked = blocked_in_poll(waiting.get_future().get(), patience);
  // Removed even if the thread was not seen to block, and judged after the join, which could
  // otherwise last as long as patience.
  cgroup.reset();
  waiter.join();
  if (!blocked) fail(cat("the wait on ", path, " never blocked in poll"));
  if (stat_if_exists(path)) fail(cat(path, " is still there"));
  const auto& event = *woken;
  if (event) {
    fail(cat("the wait ended ", event->wake == ramglance::Wake::timed_out ? "timed out" : "woken",
             " instead of failing"));
  }
  expect_equal("the error",
               cat(path, ": in error (POLLERR): the trigger is gone, or the file with it"),
               event.error().message);
  expect_equal("its path", path, event.error().path);
  note(event.error().message);
}

void no_psi_is_a_clear_error() {
  const auto watch = ramglance::PressureWatch::open(pressure_trigger, pressure_file);
  if (watch) fail(cat(pressure_file, " took a trigger with psi=0"));
  expect_equal("the error", std::string("no_psi, ENOENT, /proc/pressure/memory"),
               cat(watch.error().code == ramglance::Errc::no_psi ? "no_psi" : "another code", ", ",
                   errno_name(watch.error().os_error), ", ", watch.error().path));

  // The command line has to report the same failure, as plain text on err even with --json.
  std::ostringstream out, err;
  const std::vector<std::string_view> args{"--on-pressure", "some:150ms/1s", "--json"};
  const int status = ramglance::cli::command(args, out, err);
  expect_equal("ramglance --on-pressure's exit status", 74, status);
  expect_equal("its message", cat("ramglance: ", watch.error().message, "\n"), err.str());
  note(watch.error().message);
}

}  // namespace guest
