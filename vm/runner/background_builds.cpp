#include "background_builds.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

namespace vm {

namespace {

// What the signal handler continues: the processes stopped now.
constexpr std::size_t most_stopped = 256;
std::array<std::atomic<pid_t>, most_stopped> stopped_now{};

void continue_all() {
  for (std::atomic<pid_t>& pid : stopped_now)
    if (const pid_t stopped = pid.exchange(0)) kill(stopped, SIGCONT);
}

void continue_and_end(int signal_number) {
  continue_all();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr std::array ending_signals{SIGINT, SIGTERM, SIGHUP};

// The parent of `pid` from /proc/PID/stat, or 0; the command name there
// is in parentheses and may hold spaces.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end_of_name + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Whether `pid` has `file` open: /proc/locks names the process that took a
// lock, which may be gone while a child it started keeps the lock.
bool holds_open(pid_t pid, const struct stat& file) {
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat open_file;
    if (stat(fd.path().c_str(), &open_file) == 0 && open_file.st_dev == file.st_dev &&
        open_file.st_ino == file.st_ino)
      return true;
  }
  return false;
}

}  // namespace

pid_t flock_holder(const std::filesystem::path& status) {
  struct stat file;
  if (stat(status.c_str(), &file) != 0) return 0;
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the
  // device's numbers in hex, two digits at least.
  std::ostringstream wanted;
  wanted << std::hex << std::setfill('0') << std::setw(2) << major(file.st_dev) << ':'
         << std::setw(2) << minor(file.st_dev) << ':' << std::dec << file.st_ino;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, where;
    pid_t holder = 0;
    if (fields >> number >> kind >> advisory >> mode >> holder >> where && kind == "FLOCK" &&
        where == wanted.str() && holder > 0 && holds_open(holder, file))
      return holder;
  }
  return 0;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size())
      continue;
    children.emplace(parent_of(pid), pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto child = first; child != last; ++child) tree.push_back(child->second);
  }
  return tree;
}

BackgroundBuildsStopped::BackgroundBuildsStopped(const std::filesystem::path& status) {
  const pid_t holder = flock_holder(status);
  if (holder == 0) return;
  // Never this process, or one it waits for.
  const std::vector<pid_t> first_look = process_tree(holder);
  for (pid_t self = getpid(); self > 1; self = parent_of(self))
    if (std::ranges::find(first_look, self) != first_look.end()) return;
  for (int signal_number : ending_signals) ::signal(signal_number, continue_and_end);
  // Parents first, and looked at again until no process is new: a child
  // started before its parent stopped is stopped too.
  for (bool more = true; more;) {
    more = false;
    for (pid_t pid : process_tree(holder)) {
      if (std::ranges::find(stopped_, pid) != stopped_.end()) continue;
      if (stopped_.size() == most_stopped) return;
      stopped_now[stopped_.size()] = pid;
      stopped_.push_back(pid);
      kill(pid, SIGSTOP);
      more = true;
    }
  }
}

BackgroundBuildsStopped::~BackgroundBuildsStopped() {
  continue_all();
  if (!stopped_.empty())
    for (int signal_number : ending_signals) ::signal(signal_number, SIG_DFL);
}

}  // namespace vm
