#include "checks/selinux_checks.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "checks/checks.hpp"
#include "checks/client_checks.hpp"
#include "checks/source_checks.hpp"
#include "tap.hpp"
#include "workload/kernel_log.hpp"
#include "workload/memory_load.hpp"
#include "workload/system.hpp"

namespace guest {

namespace {

constexpr std::string_view selinuxfs = "/sys/fs/selinux";
constexpr std::string_view enforce_file = "/sys/fs/selinux/enforce";
constexpr std::string_view barred_domain = "u:r:barred_reader:s0";
// Granted /proc/meminfo, not plain proc.
constexpr std::string_view fallback_domain = "u:r:fallback_reader:s0";
constexpr std::string_view plain_proc_label = "u:object_r:proc:s0";
// The platform's label of /proc/meminfo.
constexpr std::string_view meminfo_label = "u:object_r:proc_meminfo:s0";
constexpr std::string_view denial = "avc:  denied";

std::string label_of(std::string_view path) {
  char label[256];
  const ssize_t size = getxattr(std::string(path).c_str(), "security.selinux", label, sizeof label);
  if (size < 0) fail_errno(cat("getxattr(", path, ", security.selinux)"));
  std::string_view text(label, static_cast<std::size_t>(size));
  if (text.ends_with('\0')) text.remove_suffix(1);
  return std::string(text);
}

// The context a "genfscon proc /NAME CONTEXT" line of the shipped file gives
// the entry, or a failure if no line labels it.
std::string shipped_label(const Report& report) {
  std::istringstream lines(read_file(shipped_genfs_contexts));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keyword, fs, path, context;
    if (words >> keyword >> fs >> path >> context && keyword == "genfscon" && fs == "proc" &&
        path == cat("/", report.name))
      return context;
  }
  fail(cat("the shipped genfs_contexts labels no /", report.name));
}

// The denials the kernel logged since `log` began.
std::vector<std::string> denials_since(const KernelLog& log) {
  std::vector<std::string> found;
  for (const KernelLog::Record& record : log.since_start())
    if (record.text.find(denial) != std::string::npos) found.push_back(record.text);
  return found;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += cat("\n", line);
  return out;
}

void expect_no_denials(const KernelLog& since, std::string_view domain) {
  if (const auto denials = denials_since(since); !denials.empty())
    fail(cat("the reads in ", domain, " were denied something:", joined_lines(denials)));
}

// "success", or the name of the errno opening `path` for reading failed with.
std::string open_result(std::string_view path) {
  const int fd = open(std::string(path).c_str(), O_RDONLY);
  if (fd < 0) return errno_name(errno);
  close(fd);
  return "success";
}

// A denial of the barred domain on `report`'s entry, enforced.
bool denial_names(std::string_view text, const Report& report) {
  for (const std::string& part :
       {cat("name=\"", report.name, "\""), cat("scontext=", barred_domain),
        cat("tcontext=", shipped_label(report)), std::string("tclass=file permissive=0")})
    if (text.find(part) == std::string_view::npos) return false;
  return true;
}

}  // namespace

void enter_domain(std::string_view context) {
  write_file("/proc/self/attr/current", context);
  std::string now = read_file("/proc/self/attr/current");
  if (now.ends_with('\0')) now.pop_back();
  expect_equal("domain after the switch", std::string(context), now);
}

void policy_loads_and_enforces(std::string_view policy) {
  mkdir(std::string(selinuxfs).c_str(), 0755);
  if (mount("selinuxfs", std::string(selinuxfs).c_str(), "selinuxfs", 0, nullptr) != 0)
    fail_errno("mount selinuxfs (no SELinux in this kernel?)");
  write_file(cat(selinuxfs, "/load"), read_file(policy));
  write_file(enforce_file, "1");
  still_enforcing();
}

void still_enforcing() { expect_equal(enforce_file, std::string("1"), read_file(enforce_file)); }

void entries_carry_their_shipped_labels() {
  for (const Report& report : reports) {
    const std::string label = label_of(report.path);
    expect_equal(cat(report.path, "'s label"), shipped_label(report), label);
    note(cat(report.path, " ", label));
  }
}

void meminfo_keeps_its_own_label() {
  expect_equal("/proc/meminfo's label", std::string(meminfo_label), label_of("/proc/meminfo"));
}

// Reading the entries needs nothing but /proc/meminfo's grant: any other
// permission it missed would show as a denial.
void domain_reads_exact_values(std::string_view domain) {
  // The domain may read the entries, /proc/meminfo and plain /proc,
  // nothing more: the memory the value checks need is shaped before
  // entering it.
  shaped_memory();
  const KernelLog log;
  run_in_child(cat("in ", domain), [domain] {
    enter_domain(domain);
    for (const Report& report : reports) read_report(report);
    values_match_meminfo();
    marketed_size_is_the_planned_one();
  });
  expect_no_denials(log, domain);
}

void shell_domain_runs_the_command() {
  const KernelLog log;
  // A denial is the likeliest cause of a failed run: it goes with the failure.
  try {
    command_json_matches_the_files(shell_domain);
    command_compare_agrees_with_meminfo(shell_domain);
    command_table_and_openmetrics_fit(shell_domain);
    command_fires_on_pressure(shell_domain);
  } catch (const std::exception& error) {
    fail(cat(error.what(), "\ndenials:", joined_lines(denials_since(log))));
  }
  expect_no_denials(log, shell_domain);
}

// Denials reach the log through the audit thread, a little after the call.
void barred_domain_is_denied_and_logged() {
  const KernelLog log;
  run_in_child(cat("in ", barred_domain), [] {
    enter_domain(barred_domain);
    // What bars it from /proc/meminfo must bar it from every entry.
    expect_equal("opening /proc/meminfo", errno_name(EACCES), open_result("/proc/meminfo"));
    for (const Report& report : reports)
      expect_equal(cat("opening ", report.path), errno_name(EACCES), open_result(report.path));
  });

  // A busy host's emulated guest may take seconds: only a missing denial waits the patience out.
  constexpr auto patience = std::chrono::seconds(60);
  std::string missing;
  for (const auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    const std::vector<std::string> denials = denials_since(log);
    missing.clear();
    for (const Report& report : reports)
      if (std::none_of(denials.begin(), denials.end(),
                       [&](const std::string& text) { return denial_names(text, report); }))
        missing += cat(" ", report.name);
    if (missing.empty()) {
      // The audit thread logs in order: a denial of the allowed reads that
      // came too late for their check is here, before these.
      for (const std::string& text : denials)
        for (const std::string_view domain : {app_domain, service_domain, shell_domain})
          if (text.find(cat("scontext=", domain)) != std::string::npos)
            fail(cat(domain, " was denied, logged late: ", text));
      note(*std::find_if(denials.begin(), denials.end(), [](const std::string& text) {
        return denial_names(text, ramglance_report);
      }));
      return;
    }
  }
  fail(cat("no logged denial in ", patience.count(), " s for:", missing,
           "; denials seen:", joined_lines(denials_since(log))));
}

void ramglance_is_plain_proc() {
  for (const Report& report : reports) {
    const std::string label = label_of(report.path);
    expect_equal(cat(report.path, "'s label"),
                 std::string(&report == &ramglance_report ? plain_proc_label : meminfo_label),
                 label);
    note(cat(report.path, " ", label));
  }
}

// The auto reader's only denial is its open of /proc/ramglance, which it
// falls back from, once in the library's run and once in the binary's; the
// audit thread logs them a little after the calls.
void meminfo_reader_falls_back_on_eacces() {
  const KernelLog log;
  expect_auto_falls_back("/proc/ramglance: cannot open: Permission denied", fallback_domain);
  const auto expected = [](const std::string& text) {
    return text.find("name=\"ramglance\"") != std::string::npos &&
           text.find(cat("scontext=", fallback_domain)) != std::string::npos &&
           text.find(cat("tcontext=", plain_proc_label)) != std::string::npos;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::vector<std::string> denials = denials_since(log);
    if (denials.size() >= 2) {
      if (!std::all_of(denials.begin(), denials.end(), expected))
        fail(cat("denied more than /proc/ramglance:", joined_lines(denials)));
      note(denials.front());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail(cat("not the two denials of /proc/ramglance logged:", joined_lines(denials_since(log))));
}

}  // namespace guest
