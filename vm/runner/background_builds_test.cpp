#include "background_builds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vm {
namespace {

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return stat.at(stat.rfind(')') + 2);
}

// Whether `pid` comes to be stopped, or to be not stopped: signals reach a
// process when it next runs.
bool comes_to_be(pid_t pid, bool stopped) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((state_of(pid) == 'T') != stopped)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// A stand-in for make check's loop: it holds the status file's flock and
// has a child of its own, as the loop has its kernel build; both wait.
struct Loop {
  std::filesystem::path status;
  pid_t holder = 0;
  pid_t child = 0;

  explicit Loop(const std::filesystem::path& dir) : status(dir / "kernels.status") {
    std::ofstream(status).put('\n');
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    holder = fork();
    if (holder == 0) {
      const int fd = open(status.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      // The build does not hold the lock: flock -o closes it for its command.
      const pid_t build = fork();
      if (build == 0) {
        close(fd);
        for (;;) pause();
      }
      (void)!write(ready[1], &build, sizeof build);
      for (;;) pause();
    }
    close(ready[1]);
    EXPECT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(ready[0]);
  }
  ~Loop() {
    kill(child, SIGKILL);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
};

TEST(BackgroundBuilds, StopsTheLoopAndItsBuildOnlyWhileABootNeedsTheCores) {
  char dir_template[] = "/tmp/background-builds-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    Loop loop(dir);
    EXPECT_EQ(flock_holder(loop.status), loop.holder);
    {
      const BackgroundBuildsStopped stopped(loop.status);
      EXPECT_EQ(stopped.stopped(), (std::vector<pid_t>{loop.holder, loop.child}));
      EXPECT_TRUE(comes_to_be(loop.holder, true));
      EXPECT_TRUE(comes_to_be(loop.child, true));
    }
    EXPECT_TRUE(comes_to_be(loop.holder, false));
    EXPECT_TRUE(comes_to_be(loop.child, false));
  }
  // Nobody holds it: nothing is stopped.
  EXPECT_EQ(flock_holder(dir / "kernels.status"), 0);
  EXPECT_TRUE(BackgroundBuildsStopped(dir / "kernels.status").stopped().empty());
  EXPECT_TRUE(BackgroundBuildsStopped(dir / "missing").stopped().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vm
