/*
 * Wraps files, modules, child processes, the kernel command line and CPU settings for the checks.
 * Most wrappers turn a failed call into an exception through fail_errno, while the try_ functions
 * return the errno so a caller can expect a refusal. File reads go through open_or_fail and
 * read_to_end. Work that changes the process's identity runs in a forked child, whose failure text
 * comes back to the parent through a pipe.
 */
#include "workload/system.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "tap.hpp"

namespace guest {

void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string errno_name(int error) {
  if (error == 0) return "no error";
  // Null for a number glibc has no name for; the number itself is then shown.
  const char* name = strerrorname_np(error);
  return name ? name : cat("errno ", error);
}

Fd open_or_fail(std::string_view path, int flags) {
  std::string name(path);
  int fd = open(name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) fail_errno(cat("open ", name));
  return Fd(fd);
}

std::string read_to_end(const Fd& fd, std::size_t chunk) {
  std::string text;
  // The chunk must not be 0: a read of no bytes returns 0, which the loop takes for end of file.
  std::string buffer(chunk, '\0');
  for (;;) {
    ssize_t got = read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) fail_errno("read");
    if (got == 0) return text;
    text.append(buffer, 0, got);
  }
}

std::string pread_text(const Fd& fd, std::size_t size, off_t at) {
  std::string text(size, '\0');
  const ssize_t got = pread(fd.get(), text.data(), text.size(), at);
  if (got < 0) fail_errno("pread");
  // Near the end of a file pread gives less than asked: 4096 bytes from offset 5 of a 12-byte file
  // leave 7.
  text.resize(static_cast<std::size_t>(got));
  return text;
}

std::string read_file(std::string_view path) { return read_to_end(open_or_fail(path, O_RDONLY)); }

void write_file(std::string_view path, std::string_view text) {
  Fd fd = open_or_fail(path, O_WRONLY);
  // The text goes out in a single write, because control files in proc and sysfs commonly take
  // each write as a request of its own.
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_errno(cat("write ", path));
}

std::optional<struct stat> stat_if_exists(std::string_view path) {
  struct stat status {};
  if (stat(std::string(path).c_str(), &status) == 0) return status;
  // Only a missing path counts as absent; a denied one, for instance, still throws.
  if (errno != ENOENT) fail_errno(cat("stat ", path));
  return std::nullopt;
}

int try_load_module(std::string_view path, std::string_view parameters) {
  Fd fd = open_or_fail(path, O_RDONLY);
  std::string params(parameters);
  // errno is read into the return value before fd's destructor can close the file and change it.
  return syscall(SYS_finit_module, fd.get(), params.c_str(), 0) == 0 ? 0 : errno;
}

void load_module(std::string_view path, std::string_view parameters) {
  if (int error = try_load_module(path, parameters))
    fail(cat("finit_module ", path, ": ", std::strerror(error)));
}

int try_unload_module(std::string_view name) {
  // With O_NONBLOCK a module still in use is refused at once with EWOULDBLOCK.
  return syscall(SYS_delete_module, std::string(name).c_str(), O_NONBLOCK) == 0 ? 0 : errno;
}

// The space after the name keeps "null" from matching a line for "null_entry".
int loaded_copies(std::string_view module) {
  std::istringstream modules(read_file("/proc/modules"));
  std::string line;
  int copies = 0;
  while (std::getline(modules, line)) copies += line.starts_with(std::string(module) + ' ');
  return copies;
}

void run_in_child(std::string_view who, const std::function<void()>& body) {
  int pipe_ends[2];
  // Close-on-exec keeps a program started by the body from holding the write end open, which would
  // delay the parent's end of file.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("pipe2");
  Fd from_child(pipe_ends[0]);
  Fd to_parent(pipe_ends[1]);

  pid_t child = fork();
  if (child < 0) fail_errno("fork");
  if (child == 0) {
    std::string failure;
    try {
      body();
    } catch (const std::exception& error) {
      failure = error.what();
      if (failure.empty()) failure = "failed";
    }
    if (!failure.empty()) (void)!write(to_parent.get(), failure.data(), failure.size());
    _exit(failure.empty() ? 0 : 1);
  }

  close(to_parent.release());  // so that the read below ends with the child
  // Reads before waiting: a child with more text than the pipe holds would block in write and
  // never exit.
  std::string failure = read_to_end(from_child);
  int status = 0;
  if (waitpid(child, &status, 0) != child) fail_errno("waitpid");
  if (!failure.empty()) fail(cat(who, ": ", failure));
  // Catches a child that ended without a message, for example one killed by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(cat(who, ": the child died with status ", status));
}

void run_as(uid_t uid, gid_t gid, const std::function<void()>& body) {
  run_in_child(cat("as uid ", uid), [&] {
    // setuid comes last, since it takes away the right to change groups. All this happens in the
    // child, so the caller keeps its own ids.
    if (setgroups(0, nullptr) != 0) fail_errno("setgroups");
    if (setgid(gid) != 0) fail_errno("setgid");
    if (setuid(uid) != 0) fail_errno("setuid");
    body();
  });
}

std::optional<std::string> kernel_parameter(std::string_view name) {
  return kernel_parameter(name, read_file("/proc/cmdline"));
}

// The words are views into cmdline, which must outlive them. Quotes are not interpreted, so a
// quoted value with a space is split.
std::vector<std::string_view> command_line_words(std::string_view cmdline) {
  constexpr std::string_view whitespace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  for (std::size_t start = 0;
       (start = cmdline.find_first_not_of(whitespace, start)) != std::string_view::npos;) {
    const std::size_t end = cmdline.find_first_of(whitespace, start);
    // For the last word end may be npos; substr then stops at the end of the text, and the next
    // search from npos ends the loop.
    words.push_back(cmdline.substr(start, end - start));
    start = end;
  }
  return words;
}

std::optional<std::string> kernel_parameter(std::string_view name, std::string_view cmdline) {
  // The '=' is part of the key, so "foo" matches neither "foobar=1" nor a bare "foo". The first
  // match wins, and "foo=" gives an empty string rather than nothing.
  const std::string key = cat(name, '=');
  for (std::string_view word : command_line_words(cmdline))
    if (word.starts_with(key)) return std::string(word.substr(key.size()));
  return std::nullopt;
}

void mount_debugfs_once() {
  constexpr std::string_view debugfs = "/sys/kernel/debug";
  const std::string mounts = read_file("/proc/self/mounts");
  // A mounts line reads "source target type options", so the spaces pin the path to the whole
  // target and debugfs to the type.
  if (mounts.find(cat(" ", debugfs, " debugfs ")) != std::string::npos) return;
  if (!stat_if_exists(debugfs)) fail("this kernel has no debugfs");
  if (mount("debugfs", std::string(debugfs).c_str(), "debugfs", 0, nullptr) != 0)
    fail_errno("mount debugfs");
}

void pin_to_cpu(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Pid 0 means the calling thread; children it forks later inherit the pinning.
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail_errno(cat("pin to CPU ", cpu));
}

unsigned online_cpus() { return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)); }

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace guest
