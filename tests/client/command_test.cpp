// The real ramglance binary on the shipped fixture directories: its output and exit status.
#include "command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "help.hpp"
#include "test_support.hpp"
#include "textfile.hpp"

extern char** environ;

namespace ramglance::cli {
namespace {

using test::fixture;
using test::listing;
using test::read_file;
using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Starts PROGRAM with ARGS and the file actions ACTIONS; 0 if it cannot be.
pid_t spawn(const char* program, const std::vector<std::string>& args,
            const posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  return posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The exit status of PID once it ends, 128 + the signal if one ended it; past DEADLINE it is
// killed and has status -1.
int exit_status_of(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Its descriptor becomes readable when it exits; without one, the wait has no limit of its own.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd exited{process, POLLIN, 0};
  const bool timed_out =
      process >= 0 && ::poll(&exited, 1, static_cast<int>(std::max(left, 0ms).count())) == 0;
  if (process >= 0) ::close(process);
  if (timed_out) kill(pid, SIGKILL);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (timed_out) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs PROGRAM with its output to OUT_PATH, or to a file read back; a run that outlasts the
// patience is killed and has status -1.
Outcome run_program(const char* program, const std::vector<std::string>& args,
                    std::string out_path = "") {
  const test::TempDir capture;
  const bool captured = out_path.empty();
  if (captured) out_path = (capture.path() / "out").string();
  const std::string err_path = (capture.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  const pid_t pid = spawn(program, args, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid == 0) return {-1, "", "posix_spawn failed"};
  const int status = exit_status_of(pid, std::chrono::steady_clock::now() + test::patience);
  if (status == -1) return {-1, "", "timed out"};
  return {status, captured ? read_file(out_path) : "", read_file(err_path)};
}

Outcome run_ramglance(const std::vector<std::string>& args, std::string out_path = "") {
  return run_program(RAMGLANCE_COMMAND, args, std::move(out_path));
}

std::string dir(std::string_view name) { return fixture(name).string(); }

struct Expected {
  std::vector<std::string> args;
  std::string_view expected_file;  // in tests/client/expected
};

TEST(Command, PrintsWhatItShould) {
  const Expected cases[] = {
      {{"--proc", dir("typical")}, "table.txt"},
      {{"--proc", dir("typical"), "--json"}, "json.txt"},
      {{"--proc", dir("typical"), "--raw"}, "raw.txt"},
      {{"--proc", dir("typical"), "--compare"}, "compare.txt"},
      {{"--proc", dir("typical"), "--compare", "--json"}, "compare-json.txt"},
      {{"--proc", dir("typical"), "--watch", "0.01", "--count", "3"}, "watch.txt"},
      {{"--proc", dir("typical"), "--watch", "0.01", "--count", "2", "--raw"}, "watch-raw.txt"},
  };
  for (const Expected& c : cases) {
    const Outcome outcome = run_ramglance(c.args);
    EXPECT_EQ(outcome.status, exit_ok) << c.expected_file;
    EXPECT_EQ(outcome.out, read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / c.expected_file));
    EXPECT_EQ(outcome.err, "") << c.expected_file;
  }
}

// The timestamps that start a --watch JSON line, as realtime text and monotonic seconds, and the
// rest of the line after them; nothing if the line does not start with two of the right form.
struct Stamped {
  std::string realtime;
  double monotonic;
  std::string rest;
};
std::optional<Stamped> stamped(std::string_view line) {
  // '9' stands for any digit.
  constexpr std::string_view realtime = R"({"realtime":"9999-99-99T99:99:99.999999999Z",)";
  constexpr std::string_view monotonic = R"("monotonic":)";
  const auto digits_like = [](std::string_view text, std::string_view pattern) {
    return text.size() >= pattern.size() &&
           std::equal(pattern.begin(), pattern.end(), text.begin(),
                      [](char p, char c) { return p == '9' ? c >= '0' && c <= '9' : p == c; });
  };
  if (!digits_like(line, realtime) || !digits_like(line.substr(realtime.size()), monotonic)) {
    return std::nullopt;
  }
  std::string_view seconds = line.substr(realtime.size() + monotonic.size());
  const std::size_t comma = seconds.find(',');
  const std::size_t point = seconds.find('.');
  if (comma == std::string_view::npos || point == 0 || point + 10 != comma) return std::nullopt;
  if (!digits_like(seconds.substr(point + 1, 9), "999999999")) return std::nullopt;
  return Stamped{std::string(line.substr(13, 30)), std::stod(std::string(seconds.substr(0, comma))),
                 '{' + std::string(seconds.substr(comma + 1))};
}

TEST(Command, WatchJsonCarriesTheTimeOfEachSnapshot) {
  const Outcome outcome =
      run_ramglance({"--proc", dir("typical"), "--watch=0.01", "--count=2", "--json"});
  EXPECT_EQ(outcome.status, exit_ok) << outcome.err;
  const std::string json = read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "json.txt");
  const std::size_t line = outcome.out.find('\n') + 1;
  const auto first = stamped(outcome.out.substr(0, line));
  const auto second = stamped(outcome.out.substr(line));
  ASSERT_TRUE(first && second) << outcome.out;
  EXPECT_EQ(first->rest, json);
  EXPECT_EQ(second->rest, json);
  EXPECT_LE(first->realtime, second->realtime);
  EXPECT_GE(second->monotonic - first->monotonic, 0.01);
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// TEXT with the value of its line that starts with SAMPLE, the snapshot's Unix time, replaced by
// "TIME", once it is checked to lie between FROM and TO (seconds; the command writes
// milliseconds).
std::string time_masked(std::string text, std::string_view sample, double from, double to) {
  const std::size_t line = text.find("\n" + std::string(sample) + ' ');
  if (line == std::string::npos) {
    ADD_FAILURE() << "no " << sample << " in\n" << text;
    return text;
  }
  const std::size_t value = line + sample.size() + 2;
  const std::size_t end = text.find('\n', value);
  const double seconds = std::stod(text.substr(value, end - value));
  EXPECT_GE(seconds, std::floor(from * 1000) / 1000) << text;
  EXPECT_LE(seconds, to) << text;
  return text.replace(value, end - value, "TIME");
}

constexpr std::string_view time_sample = "ramglance_snapshot_timestamp_seconds";

// Keeps a burst's ticks without sleeping; each sleep ends LATE past its deadline, as on a busy
// machine, and runs MEANWHILE first.
class TestClock : public BurstClock {
 public:
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline, const PressureWatch&) override {
    if (meanwhile) meanwhile();
    now_ = std::max(now_, deadline) + late;
    return true;
  }

  std::chrono::nanoseconds late{0};
  std::function<void()> meanwhile;

 private:
  time_point now_{};
};

// The pressure loop of the command, on a socket pair standing in for the pressure file; the
// pressure figures come from the fixture's pressure/memory.
class PressureCommandTest : public testing::Test {
 protected:
  // With HANG_UP, the fake hangs up once the trigger is registered.
  ExitStatus watch(std::vector<std::string_view> args, bool hang_up = false) {
    args.insert(args.end(), {"--proc", typical});
    const auto options = parse_options(args);
    EXPECT_TRUE(options) << options.error();
    const auto reader = Reader::open(typical);
    const auto watch = PressureWatch::open(*options->on_pressure, file.fd(), "fake/memory");
    EXPECT_TRUE(reader && watch);
    if (hang_up) file.hang_up();
    return watch_pressure(*options, *reader, *watch, out, err, clock);
  }

  const std::string typical = dir("typical");
  test::FakePressureFile file;
  TestClock clock;
  std::ostringstream out, err;
};

TEST_F(PressureCommandTest, JsonCarriesTheTriggerAndThePressureFigures) {
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  // The fake's event lasts until quenched: two snapshots from one.
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/1s", "--count", "2", "--json"}), exit_ok);
  EXPECT_EQ(err.str(), "");
  const std::string json = read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "json.txt");
  const std::string rest =
      R"({"trigger":"some:150ms/1s","pressure":{"avg10":1.23,"total_us":4567890},)" +
      json.substr(1);
  const std::string text = out.str();
  const std::size_t line = text.find('\n') + 1;
  const auto first = stamped(text.substr(0, line));
  const auto second = stamped(text.substr(line));
  ASSERT_TRUE(first && second) << text;
  EXPECT_EQ(first->rest, rest);
  EXPECT_EQ(second->rest, rest);
}

// The fake's event lasts: once the window's polls are over, the next event comes at once.
TEST_F(PressureCommandTest, JsonSaysWhetherALineIsTheEventsOrAPolls) {
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/1s", "--poll", "400ms", "--count", "4", "--json"}),
            exit_ok);
  EXPECT_EQ(err.str(), "");
  const std::string values =
      read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "json.txt").substr(1);
  std::istringstream lines(out.str());
  std::string line;
  for (const std::string_view source : {"event", "poll", "poll", "event"}) {
    ASSERT_TRUE(std::getline(lines, line)) << out.str();
    const auto rest = stamped(line + '\n');
    ASSERT_TRUE(rest) << line;
    EXPECT_EQ(rest->rest,
              R"({"trigger":"some:150ms/1s","pressure":{"avg10":1.23,"total_us":4567890},)"
              R"("source":")" +
                  std::string(source) + R"(","skipped":0,)" + values);
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// Sleeps that end 150 ms late run past every second tick of 100 ms.
TEST_F(PressureCommandTest, SaysHowManyPollsALateOneSkipped) {
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  clock.late = 150ms;
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/1s", "--poll", "100ms", "--count", "4"}), exit_ok);
  const std::string pressure = " pressure some:150ms/1s: avg10=1.23 total=4567890us";
  std::string lines;
  for (std::size_t at = 0; (at = out.str().find(pressure, at)) != std::string::npos;) {
    const std::size_t end = out.str().find('\n', at);
    lines += out.str().substr(at + pressure.size(), end + 1 - at - pressure.size());
    at = end;
  }
  EXPECT_EQ(lines,
            " source=event skipped=0\n source=poll skipped=0\n source=poll skipped=1\n"
            " source=poll skipped=1\n");
}

TEST_F(PressureCommandTest, TableStartsWithTheTimeAndTheTriggersLine) {
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  EXPECT_EQ(watch({"--on-pressure", "full:500ms/2s", "--count", "1"}), exit_ok);
  const std::string text = out.str();
  ASSERT_TRUE(stamped("{\"realtime\":\"" + text.substr(0, 30) + "\",\"monotonic\":1.000000000,"))
      << text;
  EXPECT_EQ(text.substr(30),
            " pressure full:500ms/2s: avg10=0.50 total=1234567us\n" +
                read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "table.txt"));
}

// On an idle machine no event may come for hours: the file is there from the start.
TEST_F(PressureCommandTest, OutputIsWrittenBeforeTheFirstEvent) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "ramglance.prom").string();
  const double before = unix_now();
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/2s", "--openmetrics", "--output", file}, true),
            exit_io_error);
  const std::string once = run_ramglance({"--proc", typical, "--openmetrics"}).out;
  const double after = unix_now();
  EXPECT_EQ(time_masked(read_file(file), time_sample, before, after),
            time_masked(once, time_sample, before, after));
}

// Refused at once, not at the first event.
TEST_F(PressureCommandTest, OutputThatIsNoRegularFileIsRefusedAtStart) {
  const test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/2s", "--openmetrics", "--output", fifo}),
            exit_io_error);
  EXPECT_EQ(err.str(), "ramglance: " + fifo + ": is a FIFO, not a regular file: not replaced\n");
}

// A folder not there yet keeps the watch going: the file is written at the first snapshot after
// it appears, here the poll after the event; the status says whether the last one was written.
TEST_F(PressureCommandTest, OutputIsWrittenOnceItsFolderAppears) {
  if (!file.fire()) GTEST_SKIP() << "no out-of-band data on Unix sockets here";
  const test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "textfile";
  const std::string output = (folder / "ramglance.prom").string();
  const std::string missing = "ramglance: " + output + ": cannot create a temporary file in " +
                              folder.string() +
                              ": No such file or directory; left as it was, tried again at each "
                              "snapshot\n";
  clock.meanwhile = [&] { std::filesystem::create_directory(folder); };
  const struct {
    std::string_view count;
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"1", exit_io_error, missing},
      {"2", exit_ok,
       missing + "ramglance: " + output + ": written again, after 2 snapshots not written\n"},
  };
  for (const auto& c : cases) {
    err.str("");
    EXPECT_EQ(watch({"--on-pressure", "some:150ms/1s", "--poll", "400ms", "--count", c.count,
                     "--openmetrics", "--output", output}),
              c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(std::filesystem::exists(output), c.status == exit_ok);
  }
  EXPECT_TRUE(read_file(output).ends_with("# EOF\n"));
}

TEST_F(PressureCommandTest, FailsWhenThePressureFileDoes) {
  EXPECT_EQ(watch({"--on-pressure", "some:150ms/1s", "--json"}, true), exit_io_error);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "ramglance: fake/memory: in error (POLLERR): the trigger is gone, or the file with "
            "it\n");
}

// Runs ramglance with its errors on a pseudo-terminal, whose other end the test reads, and its
// output to a file. WAITS: the command waits for an event that may never come, and is killed once
// a line is on the terminal; otherwise it runs to its end. Stopped after the patience.
Outcome run_on_terminal(const std::vector<std::string>& args, bool waits) {
  int terminal, errors;
  if (::openpty(&terminal, &errors, nullptr, nullptr, nullptr) != 0) return {-1, "", "no pty"};
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ::fcntl(errors, F_SETFD, FD_CLOEXEC);
  const test::TempDir capture;
  const std::string out_path = (capture.path() / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, errors, 2);
  const pid_t pid = spawn(RAMGLANCE_COMMAND, args, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The command's end then closes the terminal's last other end: reading it fails with EIO.
  ::close(errors);
  const auto deadline = std::chrono::steady_clock::now() + test::patience;
  std::string text;
  while (pid != 0 && !(waits && text.contains('\n'))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd readable{.fd = terminal, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (pid != 0 && waits) kill(pid, SIGKILL);
  const int status = pid != 0 ? exit_status_of(pid, deadline) : -1;
  ::close(terminal);
  std::erase(text, '\r');  // a terminal ends its lines with "\r\n"
  return {status, read_file(out_path), text};
}

// On a terminal an idle watch would show nothing for hours: once its trigger is set, the command
// says so, once; in a log it says nothing of the kind. Its --proc directory reaches the kernel's
// pressure file through a symbolic link.
TEST(Command, PressureWatchSaysOnATerminalThatItIsSet) {
  const auto trigger = parse_pressure_trigger("some:150ms/2s");
  ASSERT_TRUE(trigger);
  if (const auto kernel = PressureWatch::open(*trigger); !kernel) {
    GTEST_SKIP() << "no trigger on this host: " << kernel.error().message;
  }
  const test::TempDir proc;
  proc.copy_fixture("typical");
  std::filesystem::remove_all(proc.path() / "pressure");
  std::filesystem::create_directory_symlink("/proc/pressure", proc.path() / "pressure");
  const std::vector<std::string> watch{"--proc", proc.str(), "--on-pressure", "some:150ms/2s"};
  const std::string set = "ramglance: trigger some:150ms/2s set on " + proc.str() +
                          "/pressure/memory, waiting for memory pressure\n";

  std::vector<std::string> json = watch;
  json.push_back("--json");
  EXPECT_EQ(run_on_terminal(json, true).err, set);

  // Told to write where it never can, the command ends at start: after the note on a terminal,
  // with the error alone in a log.
  const std::string file = proc.str() + "/fifo";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::vector<std::string> unwritable = watch;
  unwritable.insert(unwritable.end(), {"--openmetrics", "--output", file});
  const std::string cannot =
      "ramglance: " + file + ": is a FIFO, not a regular file: not replaced\n";
  const Outcome terminal = run_on_terminal(unwritable, false);
  EXPECT_EQ(terminal.status, exit_io_error);
  EXPECT_EQ(terminal.err, set + cannot);
  const Outcome log = run_ramglance(unwritable);
  EXPECT_EQ(log.status, exit_io_error);
  EXPECT_EQ(log.err, cannot);
}

TEST(Command, RawIsTheModulesLinesByteForByte) {
  std::string lines;
  for (const char* entry : {"ramglance", "meminfo_sw", "meminfo_size", "meminfo_spec"}) {
    lines += read_file(fixture("typical") / entry);
  }
  EXPECT_EQ(run_ramglance({"--raw", "--proc", dir("typical")}).out, lines);
}

TEST(Command, ReportsTheOutputItCannotWrite) {
  for (const char* option : {"--help", "--version", "--json"}) {
    const Outcome outcome = run_ramglance({option, "--proc", dir("typical")}, "/dev/full");
    EXPECT_EQ(outcome.status, exit_io_error) << option;
    EXPECT_EQ(outcome.err, "ramglance: cannot write the output: No space left on device\n");
  }
}

TEST(Command, HelpReadsLikeAManPage) {
  const Outcome outcome = run_ramglance({"--help"});
  EXPECT_EQ(outcome.status, exit_ok);
  EXPECT_EQ(outcome.out, help_text);
  for (const char* section : {"NAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n",
                              "\nEXIT STATUS\n", "\nFILES\n", "\nEXAMPLES\n"}) {
    EXPECT_NE(outcome.out.find(section), std::string::npos) << section;
  }
}

struct Failure {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(Command, FailsWithAStatusScriptsCanTrust) {
  const std::string usage = "\nTry 'ramglance --help' for more information.\n";
  test::TempDir fifo;  // whose meminfo_size is a FIFO, which must not keep the command waiting
  fifo.copy_fixture("typical");
  std::filesystem::remove(fifo.path() / "meminfo_size");
  ASSERT_EQ(::mkfifo((fifo.path() / "meminfo_size").c_str(), 0600), 0);
  test::TempDir partial;
  partial.copy_fixture("typical");
  std::filesystem::remove(partial.path() / "meminfo_sw");
  test::TempDir no_psi;
  no_psi.copy_fixture("typical");
  std::filesystem::remove_all(no_psi.path() / "pressure");

  const Failure cases[] = {
      {{"--proc", dir("not_loaded")},
       exit_not_loaded,
       "ramglance: " + dir("not_loaded") +
           ": none of ramglance, meminfo_sw, meminfo_size and meminfo_spec exists: is the "
           "ramglance module loaded? (--source auto reads " +
           dir("not_loaded") + "/meminfo in its place)\n"},
      {{"--proc", partial.str()},
       exit_io_error,
       "ramglance: " + partial.str() + "/meminfo_sw: cannot open: No such file or directory\n"},
      {{"--proc", fifo.str()},
       exit_io_error,
       "ramglance: " + fifo.str() + "/meminfo_size: not a regular file\n"},
      {{"--proc", dir("malformed"), "--json"},
       exit_malformed,
       "ramglance: " + dir("malformed") +
           "/meminfo_sw: malformed at byte 10: expected ',', found ';'\n"},
      {{"--proc", dir("out_of_range"), "--raw"},
       exit_malformed,
       "ramglance: " + dir("out_of_range") +
           "/meminfo_size: number out of range at byte 0: more than 18446744073709551615\n"},
      {{"--proc", dir("without_meminfo"), "--compare"},
       exit_io_error,
       "ramglance: " + dir("without_meminfo") +
           "/meminfo: cannot open: No such file or directory\n"},
      {{"--proc", dir("nowhere")},
       exit_io_error,
       "ramglance: " + dir("nowhere") + ": cannot open directory: No such file or directory\n"},
      {{"--bogus"}, exit_usage, "ramglance: unknown option '--bogus'" + usage},
      {{"--proc", ""}, exit_usage, "ramglance: --proc: expected a directory, got ''" + usage},
      {{"--watch", "3e-9"},
       exit_usage,
       "ramglance: --watch: expected a number of seconds from 0.001 to 1e9, got '3e-9'" + usage},
      {{"--count", "3"}, exit_usage, "ramglance: --count needs --watch or --on-pressure" + usage},
      {{"--on-pressure", "some:150ms/1"},
       exit_usage,
       "ramglance: --on-pressure: expected some or full, ':', a threshold, '/' and a window, each "
       "time with us, ms or s, such as some:150ms/2s, got 'some:150ms/1': malformed at byte 12: "
       "expected a unit, us, ms or s, found end of data" +
           usage},
      {{"--proc", no_psi.str(), "--on-pressure", "some:150ms/2s"},
       exit_io_error,
       "ramglance: " + no_psi.str() + "/pressure/memory: cannot open: No such file or directory\n"},
      {{"--proc", dir("typical"), "--openmetrics", "--output", dir("nowhere") + "/m.prom"},
       exit_io_error,
       "ramglance: " + dir("nowhere") + "/m.prom: cannot create a temporary file in " +
           dir("nowhere") + ": No such file or directory\n"},
      {{"--", "--json"}, exit_usage, "ramglance: unexpected argument '--json'" + usage},
  };
  for (const Failure& c : cases) {
    const Outcome outcome = run_ramglance(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.err;
    EXPECT_EQ(outcome.out, "") << c.err;
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(Command, TakesADoubleDashAndPrintsItsVersion) {
  EXPECT_EQ(run_ramglance({"--raw", "--proc", dir("typical"), "--"}).out,
            read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "raw.txt"));
  const Outcome version = run_ramglance({"--version"});
  EXPECT_EQ(version.status, exit_ok);
  EXPECT_TRUE(version.out.starts_with("ramglance ")) << version.out;
}

TEST(Command, ExitStatusFollowsTheErrorCode) {
  EXPECT_EQ(exit_status(Errc::not_loaded), 1);
  EXPECT_EQ(exit_status(Errc::malformed), 2);
  EXPECT_EQ(exit_status(Errc::out_of_range), 2);
  EXPECT_EQ(exit_status(Errc::unreadable), 74);
  EXPECT_EQ(exit_status(Errc::no_psi), 74);
  EXPECT_EQ(exit_status(Errc::trigger_refused), 74);
}

// What the OpenMetrics parser of the Python client reads in the file the command writes.
std::string parsed_openmetrics(const std::string& proc_dir, std::vector<std::string> args = {}) {
  const test::TempDir out;
  const std::string file = (out.path() / "ramglance.prom").string();
  const double before = unix_now();
  args.insert(args.end(), {"--proc", proc_dir, "--openmetrics", "--output", file});
  const Outcome written = run_ramglance(args);
  const double after = unix_now();
  EXPECT_EQ(written.status, exit_ok) << written.err;
  const Outcome parsed = run_program("/usr/bin/python3", {RAMGLANCE_PARSE_OPENMETRICS, file});
  EXPECT_EQ(parsed.status, exit_ok) << parsed.err;
  return time_masked(parsed.out, "  " + std::string(time_sample), before, after);
}

TEST(Command, OpenMetricsGivesEveryValueBackInBytes) {
  EXPECT_EQ(parsed_openmetrics(dir("typical")),
            read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / "openmetrics-parsed.txt"));

  // 2^64 - 1 KiB is more bytes than 64 bits hold.
  const test::TempDir largest;
  const std::string n = "18446744073709551615";
  largest.write("ramglance", "Fr:" + n + ",Av:" + n + ",Fc:" + n + "\n");
  largest.write("meminfo_sw", "Sf:" + n + ",As:" + n + "\n");
  largest.write("meminfo_size", n + "\n");
  largest.write("meminfo_spec", "MemTotal:       " + n + " KB\n");
  const std::string parsed = parsed_openmetrics(largest.str());
  std::size_t exact = 0;
  for (std::size_t at = 0;
       (at = parsed.find("_bytes 18889465931478580853760\n", at)) != std::string::npos; ++at) {
    ++exact;
  }
  EXPECT_EQ(exact, 7u) << parsed;
}

// Where the module is not loaded, --source meminfo and auto print what meminfo holds and say so,
// auto saying why on stderr; without --source the command still fails as documented.
TEST(Command, ReadsMeminfoWhereTheSourceSaysSo) {
  const std::string meminfo_only = dir("not_loaded");
  const std::string values =
      R"("usable_total_kib":7864320,"marketed_total_kib":8388608,"free_kib":1234559,)"
      R"("available_kib":3456789,"file_lru_kib":2222226,"anon_lru_kib":1987666,)"
      R"("swap_free_kib":2097152})"
      "\n";
  const Outcome meminfo = run_ramglance({"--proc", meminfo_only, "--source", "meminfo", "--json"});
  EXPECT_EQ(meminfo.status, exit_ok);
  EXPECT_EQ(meminfo.out, R"({"snapshot_source":"meminfo",)" + values);
  EXPECT_EQ(meminfo.err, "");
  const Outcome either = run_ramglance({"--proc", meminfo_only, "--source", "auto", "--json"});
  EXPECT_EQ(either.status, exit_ok);
  EXPECT_EQ(either.out, meminfo.out);
  EXPECT_EQ(either.err, "ramglance: reading " + meminfo_only +
                            "/meminfo in place of the module's entries: " + meminfo_only +
                            ": none of ramglance, meminfo_sw, meminfo_size and meminfo_spec "
                            "exists: is the ramglance module loaded?\n");
  EXPECT_EQ(run_ramglance({"--proc", meminfo_only, "--json"}).status, exit_not_loaded);

  const Outcome table = run_ramglance({"--proc", meminfo_only, "--source", "meminfo"});
  EXPECT_TRUE(table.out.ends_with("2.0Gi\nSource: meminfo\n")) << table.out;
  const std::string parsed = parsed_openmetrics(meminfo_only, {"--source", "auto"});
  EXPECT_NE(parsed.find("\n  ramglance_source_info{'source': 'meminfo'} 1\n"), std::string::npos)
      << parsed;

  // Where the entries open, auto reads them: a table as ever, JSON that says so.
  const std::filesystem::path expected(RAMGLANCE_EXPECTED);
  EXPECT_EQ(run_ramglance({"--proc", dir("typical"), "--source", "auto"}).out,
            read_file(expected / "table.txt"));
  EXPECT_EQ(run_ramglance({"--proc", dir("typical"), "--source", "auto", "--json"}).out,
            R"({"snapshot_source":"module",)" + read_file(expected / "json.txt").substr(1));
}

// The lines of TEXT that start with PREFIX, each with its newline.
std::string lines_starting(std::string_view text, std::string_view prefix) {
  std::string lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    if (text.substr(at).starts_with(prefix)) lines += text.substr(at, end - at);
    at = end;
  }
  return lines;
}

// Each way the choice of source resolves, and what each output says of it. Where --source gave
// the choice, JSON and OpenMetrics name the source they read; a table names it where that is
// meminfo. The fixtures' free RAM tells whose values they are: the module's entries say 1234567
// KiB, meminfo 1234559.
TEST(Command, EveryOutputNamesTheSourceItRead) {
  struct Case {
    std::string_view fixture;
    std::vector<std::string> choice;
    std::string_view named;  // by JSON and OpenMetrics; "" for no word of it
    Kib free;
  };
  const Case cases[] = {
      {"typical", {}, "", 1234567},
      {"typical", {"--source", "module"}, "", 1234567},
      {"typical", {"--source", "meminfo"}, "meminfo", 1234559},
      {"not_loaded", {"--source", "meminfo"}, "meminfo", 1234559},
      {"typical", {"--source", "auto"}, "module", 1234567},
      {"not_loaded", {"--source", "auto"}, "meminfo", 1234559},
  };
  for (const Case& c : cases) {
    const auto output = [&](std::vector<std::string> format) {
      format.insert(format.begin(), {"--proc", dir(c.fixture)});
      format.insert(format.end(), c.choice.begin(), c.choice.end());
      const Outcome outcome = run_ramglance(format);
      EXPECT_EQ(outcome.status, exit_ok) << outcome.err;
      return outcome.out;
    };
    const std::string where = std::string(c.fixture) + ' ' + testing::PrintToString(c.choice);
    const std::string table = output({});
    const std::size_t swap_line = table.find("\nSwap:");
    ASSERT_NE(swap_line, std::string::npos) << where;
    EXPECT_EQ(table.substr(table.find('\n', swap_line + 1) + 1),
              c.named == "meminfo" ? "Source: meminfo\n" : "")
        << where;

    const std::string json = output({"--json"});
    const std::string named_member =
        c.named.empty() ? "" : "\"snapshot_source\":\"" + std::string(c.named) + "\",";
    EXPECT_TRUE(json.starts_with("{" + named_member + "\"usable_total_kib\":")) << where << json;
    EXPECT_NE(json.find(",\"free_kib\":" + std::to_string(c.free) + ','), std::string::npos)
        << where << json;

    const std::string exposition = output({"--openmetrics"});
    EXPECT_EQ(lines_starting(exposition, "# TYPE ramglance_source") +
                  lines_starting(exposition, "ramglance_source"),
              c.named.empty() ? ""
                              : "# TYPE ramglance_source_info gauge\n"
                                "ramglance_source_info{source=\"" +
                                    std::string(c.named) + "\"} 1\n")
        << where;
    EXPECT_EQ(lines_starting(exposition, "ramglance_free_bytes "),
              "ramglance_free_bytes " + std::to_string(c.free * 1024) + '\n')
        << where;
  }
}

// A watch whose folder is not there yet, then whose disk fills up and empties again: it keeps
// its beat, the file stays whole as last written with nothing beside it, each cause is told
// once, and the status says whether the last snapshot was written.
TEST(Command, WatchWritesThroughADiskThatComesAndFills) {
  const std::string typical = dir("typical");
  for (const auto& [count, status] : {std::pair{"5", exit_ok}, std::pair{"4", exit_io_error}}) {
    SCOPED_TRACE(count);
    test::TempDir root;
    test::Tmpfs disk(root.path());
    if (const std::string why_not = disk.mount(); !why_not.empty()) GTEST_SKIP() << why_not;
    const std::filesystem::path folder = root.path() / "textfile";
    const std::string file = (folder / "ramglance.prom").string();
    const std::function<void()> between[] = {
        [&] { std::filesystem::create_directory(folder); },
        [&] { disk.fill(); },
        [] {},
        [&] { disk.empty(); },
    };
    std::vector<std::chrono::steady_clock::time_point> due;
    std::vector<std::string> files;  // as each pause finds it
    const auto pause = [&](std::chrono::steady_clock::time_point next) {
      files.push_back(std::filesystem::exists(folder) ? read_file(file) : "");
      if (std::filesystem::exists(folder)) {
        EXPECT_LE(listing(folder).size(), 1u) << "a temporary file left at pause " << due.size();
      }
      between[due.size()]();
      due.push_back(next);
    };
    const std::vector<std::string_view> args{"--proc",  typical, "--openmetrics", "--output", file,
                                             "--watch", "60",    "--count",       count};
    const auto options = parse_options(args);
    ASSERT_TRUE(options) << options.error();
    std::ostringstream out, err;
    EXPECT_EQ(run(*options, out, err, pause), status);

    ASSERT_EQ(due.size(), std::stoul(count) - 1);
    for (std::size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], 60s) << i;
    EXPECT_EQ(files[0], "");
    EXPECT_TRUE(files[1].ends_with("# EOF\n")) << files[1];
    for (std::size_t i = 2; i < files.size(); ++i) EXPECT_EQ(files[i], files[1]) << i;
    const std::string at = "ramglance: " + file + ": ";
    const std::string kept = "; left as it was, tried again at each snapshot\n";
    std::string told = at + "cannot create a temporary file in " + folder.string() +
                       ": No such file or directory" + kept + at +
                       "written again, after 1 snapshot not written\n" + at +
                       "cannot write: No space left on device" + kept;
    if (status == exit_ok) told += at + "written again, after 2 snapshots not written\n";
    EXPECT_EQ(err.str(), told);
    if (status != exit_ok) {
      EXPECT_EQ(read_file(file), files[1]);
    }
    EXPECT_TRUE(read_file(file).ends_with("# EOF\n"));
    EXPECT_EQ(listing(folder).size(), 1u);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Command, OpenMetricsOutputReplacesTheFileWhole) {
  const test::TempDir out;
  const std::string file = (out.path() / "ramglance.prom").string();
  out.write("ramglance.prom", "old\n");
  const int old = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const double before = unix_now();
  const Outcome outcome = run_ramglance({"--proc", dir("typical"), "--openmetrics", "--output",
                                         file, "--watch", "0.01", "--count", "2"});
  const double after = unix_now();
  EXPECT_EQ(outcome.status, exit_ok) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::string once = run_ramglance({"--proc", dir("typical"), "--openmetrics"}).out;
  EXPECT_EQ(time_masked(read_file(file), time_sample, before, after),
            time_masked(once, time_sample, before, unix_now()));
  // A reader of the old file keeps reading it whole: it was replaced, not written over.
  EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(old)), "old\n");
  ::close(old);
  struct stat status;
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Nothing left beside it.
  EXPECT_EQ(listing(out.path()).size(), 1u);
}

// A rename would replace a device node, a FIFO or a socket with a regular file, and an empty
// directory too: each is refused before anything is written, and left as it was.
TEST(Command, OutputLeavesWhatIsNoRegularFileAlone) {
  test::TempDir out;
  const auto at = [&](const char* name) { return (out.path() / name).string(); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(at("directory"));
  std::filesystem::create_directory(at("empty"));
  out.write("directory/kept", "kept\n");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  at("socket").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::pair<const char*, const char*>> cases{{"fifo", "a FIFO"},
                                                         {"directory", "a directory"},
                                                         {"empty", "a directory"},
                                                         {"socket", "a socket"}};
  // /dev/null's numbers, in this test's own directory: only root may make it.
  if (::mknod(at("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
    cases.emplace_back("null", "a character device");
  const auto before = listing(out.path());
  for (const auto& [name, what] : cases) {
    for (const std::vector<std::string>& repeat :
         {std::vector<std::string>{},
          std::vector<std::string>{"--watch", "0.01", "--count", "2"}}) {
      std::vector<std::string> args{"--proc", dir("typical"), "--openmetrics", "--output",
                                    at(name)};
      args.insert(args.end(), repeat.begin(), repeat.end());
      const Outcome outcome = run_ramglance(args);
      EXPECT_EQ(outcome.status, exit_io_error) << name;
      EXPECT_EQ(outcome.out, "") << name;
      EXPECT_EQ(outcome.err,
                "ramglance: " + at(name) + ": is " + what + ", not a regular file: not replaced\n");
    }
  }
  EXPECT_EQ(listing(out.path()), before);
  EXPECT_EQ(read_file(at("directory/kept")), "kept\n");
  ::close(listener);
}

// The link itself is replaced, as rename does; whatever it points at is never written through.
TEST(Command, OutputReplacesASymbolicLinkItself) {
  test::TempDir out;
  out.write("target.prom", "old\n");
  const auto at = [&](const char* name) { return (out.path() / name).string(); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const char* target : {"target.prom", "fifo", "missing"}) {
    std::filesystem::create_symlink(target, at("link.prom"));
    const Outcome outcome =
        run_ramglance({"--proc", dir("typical"), "--openmetrics", "--output", at("link.prom")});
    EXPECT_EQ(outcome.status, exit_ok) << target << ": " << outcome.err;
    EXPECT_EQ(std::filesystem::symlink_status(at("link.prom")).type(),
              std::filesystem::file_type::regular)
        << target;
    std::filesystem::remove(at("link.prom"));
  }
  EXPECT_EQ(read_file(at("target.prom")), "old\n");
  EXPECT_EQ(std::filesystem::symlink_status(at("fifo")).type(), std::filesystem::file_type::fifo);
  EXPECT_FALSE(std::filesystem::exists(at("missing")));
}

}  // namespace
}  // namespace ramglance::cli
