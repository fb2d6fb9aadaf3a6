// The real ramglance binary on the shipped fixture directories: its output and exit status.
#include "command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace ramglance::cli {
namespace {

using test::fixture;
using test::read_file;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_ramglance(const std::vector<std::string>& args) {
  const test::TempDir capture;
  const std::string out_path = (capture.path() / "out").string();
  const std::string err_path = (capture.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);

  std::vector<char*> argv{const_cast<char*>(RAMGLANCE_COMMAND)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  const int spawned = posix_spawn(&pid, RAMGLANCE_COMMAND, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "", "posix_spawn failed"};
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  const int status =
      WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return {status, read_file(out_path), read_file(err_path)};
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
      {{"--proc", dir("typical"), "--watch=0.01", "--count=2", "--json"}, "watch-json.txt"},
      {{"--proc", dir("typical"), "--watch", "0.01", "--count", "2", "--raw"}, "watch-raw.txt"},
  };
  for (const Expected& c : cases) {
    const Outcome outcome = run_ramglance(c.args);
    EXPECT_EQ(outcome.status, exit_ok) << c.expected_file;
    EXPECT_EQ(outcome.out, read_file(std::filesystem::path(RAMGLANCE_EXPECTED) / c.expected_file));
    EXPECT_EQ(outcome.err, "") << c.expected_file;
  }
}

TEST(Command, RawIsTheModulesLinesByteForByte) {
  std::string lines;
  for (const char* entry : {"ramglance", "meminfo_sw", "meminfo_size", "meminfo_spec"}) {
    lines += read_file(fixture("typical") / entry);
  }
  EXPECT_EQ(run_ramglance({"--raw", "--proc", dir("typical")}).out, lines);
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
  const Failure cases[] = {
      {{"--proc", dir("not_loaded")},
       exit_not_loaded,
       "ramglance: " + dir("not_loaded") +
           "/ramglance: not found: is the ramglance module loaded?\n"},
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
      {{"--watch", "soon"},
       exit_usage,
       "ramglance: --watch: expected a number of seconds above 0 and at most 1e9, got 'soon'" +
           usage},
      {{"--count", "3"}, exit_usage, "ramglance: --count needs --watch" + usage},
  };
  for (const Failure& c : cases) {
    const Outcome outcome = run_ramglance(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.err;
    EXPECT_EQ(outcome.out, "") << c.err;
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(Command, ExitStatusFollowsTheErrorCode) {
  EXPECT_EQ(exit_status(Errc::not_loaded), 1);
  EXPECT_EQ(exit_status(Errc::malformed), 2);
  EXPECT_EQ(exit_status(Errc::out_of_range), 2);
  EXPECT_EQ(exit_status(Errc::unreadable), 74);
}

}  // namespace
}  // namespace ramglance::cli
