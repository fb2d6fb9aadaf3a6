// Thin wrappers over the system calls the checks make. Failures throw, with
// the call and errno in the message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ramglance/scoped_fd.hpp"

namespace guest {

[[noreturn]] void fail_errno(const std::string& what);
// "EBUSY" for EBUSY, "no error" for 0.
std::string errno_name(int error);

// An open file descriptor, closed when it goes: the client library's.
using Fd = ramglance::ScopedFd;

Fd open_or_fail(std::string_view path, int flags);
// Reads from the current offset to end of file, `chunk` bytes per read.
std::string read_to_end(const Fd& fd, std::size_t chunk = 4096);
// One pread of `size` bytes from offset `at`: what it gave.
std::string pread_text(const Fd& fd, std::size_t size, off_t at);
std::string read_file(std::string_view path);
void write_file(std::string_view path, std::string_view text);
// The stat of `path`, or nothing if it does not exist.
std::optional<struct stat> stat_if_exists(std::string_view path);

// finit_module(2): 0 on success, else the errno it failed with.
int try_load_module(std::string_view path, std::string_view parameters = "");
void load_module(std::string_view path, std::string_view parameters = "");
// delete_module(2) without waiting: 0 on success, else the errno.
int try_unload_module(std::string_view name);
// How many lines of /proc/modules name `module`.
int loaded_copies(std::string_view module);

// Runs `body` in a forked child; rethrows its failure here, after `who`.
void run_in_child(std::string_view who, const std::function<void()>& body);

// Runs `body` in a forked child with the given user and group ids and no
// supplementary groups; rethrows its failure here.
void run_as(uid_t uid, gid_t gid, const std::function<void()>& body);

// The words of the kernel command line `cmdline`, split at whitespace.
std::vector<std::string_view> command_line_words(std::string_view cmdline);
// The value of `name=value` on the kernel command line, if it is there.
std::optional<std::string> kernel_parameter(std::string_view name);
// The same of the command line `cmdline`.
std::optional<std::string> kernel_parameter(std::string_view name, std::string_view cmdline);

// Mounts debugfs at /sys/kernel/debug unless it is there already.
void mount_debugfs_once();

void pin_to_cpu(unsigned cpu);
unsigned online_cpus();
std::size_t page_size();

}  // namespace guest
