/*
 * Checks how readers choose between the module's /proc entries and /proc/meminfo, and that both
 * sources give the same figures. A live value is judged against readings taken just before and
 * just after it, since memory moves between reads, while the marketed size must match exactly. The
 * fallback check runs twice over, through the library and through the command, and serves both a
 * system without the module and an SELinux domain denied its entries. The other checks need the
 * module loaded, as they read its entries to compare.
 */
#include "checks/source_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "checks/checks.hpp"
#include "checks/client_checks.hpp"
#include "checks/selinux_checks.hpp"
#include "command.hpp"
#include "ramglance/ramglance.hpp"
#include "render.hpp"
#include "tap.hpp"
#include "workload/meminfo.hpp"
#include "workload/memory_load.hpp"
#include "workload/shell_command.hpp"

namespace guest {

namespace {

using ramglance::DataSource;
using ramglance::Reader;
using ramglance::Snapshot;
using ramglance::SourceChoice;

// Compared whole, both as the plain command's error and as the reason for falling back, so a
// change to the client's wording must be made here too.
const std::string not_loaded_message =
    "/proc: none of ramglance, meminfo_sw, meminfo_size and meminfo_spec exists: is the "
    "ramglance module loaded?";

Reader open_reader(SourceChoice choice) {
  auto reader = Reader::open("/proc", choice);
  if (!reader) fail(cat("Reader::open: ", reader.error().message));
  return std::move(*reader);
}

Snapshot snapshot_or_fail(const Reader& reader) {
  const auto snapshot = reader.snapshot();
  if (!snapshot) fail(cat("snapshot: ", snapshot.error().message));
  return *snapshot;
}

// A snapshot's live value and the field of the module it stands for.
struct LiveValue {
  // A member pointer, so that one loop can read the same value out of several snapshots.
  ramglance::Kib Snapshot::*value;
  const Field& field;
};
const LiveValue live_values[] = {
    {&Snapshot::free, free_field},           {&Snapshot::available, available_field},
    {&Snapshot::file_lru, file_field},       {&Snapshot::anon_lru, anon_field},
    {&Snapshot::swap_free, swap_free_field},
};

}  // namespace

// Both halves must run: meminfo_reader_falls_back_on_eacces waits for two denials, one from the
// library's open and one from the command's.
void expect_auto_falls_back(std::string_view reason, std::string_view domain) {
  // Read here: a domain may not read /proc/cmdline.
  const std::uint64_t planned = planned_marketed_kib();
  const auto library_falls_back = [&] {
    // Entered before the reader opens, so that the open itself is judged under the domain.
    if (!domain.empty()) enter_domain(domain);
    const Reader reader = open_reader(SourceChoice::either);
    // Also guards the dereference of fallback() below.
    if (reader.source() != DataSource::meminfo || !reader.fallback())
      fail("the auto reader reads the entries");
    expect_equal("why the auto reader fell back", std::string(reason), reader.fallback()->message);
    const Meminfo before = Meminfo::read();
    const Snapshot snapshot = snapshot_or_fail(reader);
    const Meminfo after = Meminfo::read();
    for (const LiveValue& live : live_values) {
      const std::string misfit =
          misfit_with_meminfo(source_of(live.field), snapshot.*live.value, before, after);
      if (!misfit.empty()) fail(cat("the auto reader's ", misfit));
    }
    expect_equal("the auto reader's marketed size", planned, snapshot.marketed_total);
  };
  if (domain.empty()) {
    library_falls_back();
  } else {
    // The switch of domain changes the whole process, so a child makes it and the caller keeps its
    // own domain for the command's run.
    run_in_child(cat("in ", domain), library_falls_back);
  }
  expect_equal(
      "what ramglance --source auto said",
      cat("ramglance: reading /proc/meminfo in place of the module's entries: ", reason, "\n"),
      command_falls_back_to_meminfo(domain));
}

void auto_reads_meminfo_without_the_module() {
  const Finished alone = run_shell_command({"--json"}, "", ramglance::cli::exit_not_loaded);
  expect_equal("ramglance --json without the module", cat("ramglance: ", not_loaded_message, "\n"),
               alone.err);
  expect_auto_falls_back(not_loaded_message, "");
}

void meminfo_source_marketed_is_the_planned_one() {
  const Snapshot snapshot = snapshot_or_fail(open_reader(SourceChoice::meminfo));
  expect_equal(
      cat("the /proc/meminfo source's marketed size for MemTotal ", snapshot.usable_total, " kB"),
      planned_marketed_kib(), snapshot.marketed_total);
  // A second witness: the module's own figure must equal the one worked out from /proc/meminfo,
  // not just the planned one.
  expect_equal("meminfo_spec", read_field(spec_field), snapshot.marketed_total);
  note(cat("MemTotal ", snapshot.usable_total, " kB is marketed as ", snapshot.marketed_total,
           " KiB from /proc/meminfo too"));
}

void meminfo_source_agrees_with_the_module() {
  note(cat("shaped: ", shaped_memory().summary()));
  const Reader module = open_reader(SourceChoice::either);
  // Without this the comparison could pass by setting /proc/meminfo against itself.
  if (module.source() != DataSource::module || module.fallback())
    fail(cat("the auto reader fell back with the module loaded: ",
             module.fallback() ? module.fallback()->message : "no reason"));
  const Reader meminfo = open_reader(SourceChoice::meminfo);
  const Snapshot before = snapshot_or_fail(module);
  const Snapshot got = snapshot_or_fail(meminfo);
  const Snapshot after = snapshot_or_fail(module);
  std::string misfits;
  for (const LiveValue& live : live_values) {
    const ramglance::Kib was = before.*live.value, now = after.*live.value;
    const ramglance::Kib value = got.*live.value, slack = source_of(live.field).slack_kib;
    // The value may have risen or fallen between the module's two snapshots, hence min and max.
    // With 1040 before, 1000 after and a slack of 8, 992 to 1048 passes and 991 fails, as 991 + 8
    // is below 1000. Slack is added to the value, not taken from the minimum, so a small minimum
    // cannot go below zero.
    if (value + slack < std::min(was, now) || value > std::max(was, now) + slack)
      misfits += cat("\n", live.field.label, ": /proc/meminfo gave ", value, " KiB, the module ",
                     was, " KiB before it and ", now, " KiB after it (slack ", slack, " KiB)");
  }
  if (!misfits.empty()) fail(cat("the /proc/meminfo source's snapshot misfits:", misfits));
  // The totals get no slack, and the first module snapshot alone stands for them.
  expect_equal("usable_total", before.usable_total, got.usable_total);
  expect_equal("marketed_total", before.marketed_total, got.marketed_total);
  std::string json = ramglance::cli::render_json(got);
  json.pop_back();  // its newline
  note(cat("/proc/meminfo's snapshot: ", json));
}

}  // namespace guest
