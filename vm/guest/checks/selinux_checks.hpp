// The module under enforcing SELinux: the test policy the host puts beside
// /init, built with the shipped sepolicy, and the shipped genfs_contexts
// that say which label each entry must carry.
#pragma once

#include <string_view>

namespace guest {

inline constexpr std::string_view test_policy = "/sepolicy";
// The same without the shipped genfscon lines.
inline constexpr std::string_view unlabeled_policy = "/sepolicy-unlabeled";
inline constexpr std::string_view shipped_genfs_contexts = "/genfs_contexts";
// The test policy's readers of /proc/meminfo: an app and a system service.
inline constexpr std::string_view app_domain = "u:r:app_reader:s0";
inline constexpr std::string_view service_domain = "u:r:service_reader:s0";
// Granted /proc/meminfo as Android grants its shell, and memory pressure's
// file to set a trigger on.
inline constexpr std::string_view shell_domain = "u:r:shell_reader:s0";

// In a forked child: switches to `context`, and fails unless
// /proc/self/attr/current says it afterwards.
void enter_domain(std::string_view context);

// Loads `policy` and turns enforcing on; fails if it does not stick.
void policy_loads_and_enforces(std::string_view policy);
void entries_carry_their_shipped_labels();
void meminfo_keeps_its_own_label();
// In a child switched to `domain`, reads every entry and checks its values.
void domain_reads_exact_values(std::string_view domain);
// The ramglance binary, as the shell user in shell_domain: every view and a
// pressure event right, and no denial.
void shell_domain_runs_the_command();
void barred_domain_is_denied_and_logged();
void still_enforcing();
// Under the policy without the shipped lines.
void ramglance_is_plain_proc();
// In a domain granted /proc/meminfo alone: the library's auto reader and
// ramglance --source auto read /proc/meminfo and say EACCES.
void meminfo_reader_falls_back_on_eacces();

}  // namespace guest
