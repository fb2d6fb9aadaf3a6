// The guest's KTAP writer, run in a child whose output is a pipe: what it
// prints for checks that run, fail, and need an option the host found
// unmet, which it must not run.
#include "tap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol.hpp"

namespace {

using name = protocol::check;

// The lines run_checks prints for `steps`, or what became of the child.
std::string output_of(const std::vector<guest::Check>& steps, std::string_view unmet) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  // run_checks writes straight to descriptor 1, so capturing it takes a process whose standard
  // output can be replaced.
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    try {
      guest::run_checks(steps, unmet);
    } catch (const std::exception& error) {
      guest::print_line(std::string("threw: ") + error.what());
    }
    // Leaves without the exit handlers and stdio buffers inherited from the test process, which
    // would otherwise run or be flushed twice. Nothing is lost, as print_line does not buffer.
    _exit(0);
  }
  // The parent's copy of the write end must go before the loop, or read would never report end of
  // file. Reading to the end before waitpid also keeps a child with a full pipe from blocking
  // forever.
  close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return output;
}

std::string line(std::string_view start, const protocol::CheckName& check,
                 std::string_view end = "") {
  return std::string(start) + std::string(check.text()) + std::string(end) + "\n";
}

std::string done(int failed) {
  return std::string(protocol::checks_done) + std::to_string(failed) + "\n";
}

// Throws, so a step that runs by mistake shows up as "not ok" in the compared output.
void must_not_run() { guest::fail("ran though its need is unmet"); }

const std::vector<guest::Check> steps{
    {protocol::setup::clear_kmemleak, [] { guest::fail("the setup ran"); }, true},
    {name::loads, [] {}},
    {name::swap, must_not_run},
    {name::shell_domain_command, must_not_run},
    {name::unload, [] { guest::fail("refused"); }},
};

// The failing setup step ends the first run right after the plan, which counts four checks and not
// the setup. The second run leaves that step out and passes an option none of the checks needs, so
// all four run and three fail.
TEST(RunChecks, RunsEveryStepWithNothingUnmet) {
  EXPECT_EQ("KTAP version 1\n1..4\nthrew: setup: " +
                std::string(protocol::setup::clear_kmemleak.text()) + ": the setup ran\n",
            output_of(steps, ""));
  EXPECT_EQ("KTAP version 1\n1..4\n" + line("ok 1 - ", name::loads) +
                "# ran though its need is unmet\n" + line("not ok 2 - ", name::swap) +
                "# ran though its need is unmet\n" +
                line("not ok 3 - ", name::shell_domain_command) + "# refused\n" +
                line("not ok 4 - ", name::unload) + done(3),
            output_of({steps.begin() + 1, steps.end()}, "SOMETHING_ELSE"));
}

// DEBUG_KMEMLEAK makes run_checks pass over the setup step, which would otherwise throw and end
// the output early. The reasons list options in the order of the check's needs, not of the unmet
// string. Both skips read "ok", so only the last check counts as failed.
TEST(RunChecks, SkipsWhatNeedsAnUnmetOptionWithoutRunningIt) {
  EXPECT_EQ("KTAP version 1\n1..4\n" + line("ok 1 - ", name::loads) +
                line("ok 2 - ", name::swap, " # SKIP needs CONFIG_ZRAM") +
                line("ok 3 - ", name::shell_domain_command,
                     " # SKIP needs CONFIG_SECURITY_SELINUX, CONFIG_ZRAM, CONFIG_PSI") +
                "# refused\n" + line("not ok 4 - ", name::unload) + done(1),
            output_of(steps, "PSI,DEBUG_KMEMLEAK,ZRAM,SECURITY_SELINUX"));
}

}  // namespace
