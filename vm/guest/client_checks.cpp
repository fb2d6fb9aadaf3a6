// The ramglance command, run in the guest against the real module: its
// values are the files' and agree with /proc/meminfo.
#include "client_checks.hpp"

#include <charconv>
#include <sstream>
#include <string>
#include <string_view>

#include "command.hpp"
#include "meminfo.hpp"
#include "reports.hpp"
#include "tap.hpp"

namespace guest {

namespace {

// What the command printed, after checking that it exited 0.
std::string run_command(std::initializer_list<std::string_view> args) {
  std::ostringstream out, err;
  const std::vector<std::string_view> arguments(args);
  const int status = ramglance::cli::command(arguments, out, err);
  if (status != 0) fail(cat("ramglance exited with ", status, ": ", err.str()));
  return out.str();
}

// The number after "name": in `json`, from `from` on; the command prints
// flat objects of decimal numbers, so a search is enough.
long long json_number(std::string_view json, std::string_view name, std::size_t from = 0) {
  const std::string key = cat('"', name, "\":");
  const std::size_t at = json.find(key, from);
  if (at == std::string_view::npos) fail(cat("no ", key, " in ", quoted(json)));
  long long value = 0;
  const char* begin = json.data() + at + key.size();
  if (std::from_chars(begin, json.data() + json.size(), value).ec != std::errc())
    fail(cat("no number after ", key, " in ", quoted(json)));
  return value;
}

struct JsonCounterpart {
  std::string_view key;
  const Field& field;
};

// The command's keys of the fields that have a /proc/meminfo counterpart.
const JsonCounterpart counterparts[] = {
    {"usable_total_kib", size_field},  {"free_kib", free_field},
    {"available_kib", available_field}, {"file_lru_kib", file_field},
    {"anon_lru_kib", anon_field},       {"swap_free_kib", swap_free_field},
};

}  // namespace

void command_json_matches_the_files() {
  const std::string json = run_command({"--json"});
  expect_equal("usable_total_kib", read_field(size_field),
               static_cast<std::uint64_t>(json_number(json, "usable_total_kib")));
  expect_equal("marketed_total_kib", read_field(spec_field),
               static_cast<std::uint64_t>(json_number(json, "marketed_total_kib")));
  note(cat("ramglance --json: ", json.substr(0, json.find('\n'))));
}

void command_compare_agrees_with_meminfo() {
  const std::string json = run_command({"--compare", "--json"});
  for (const JsonCounterpart& counterpart : counterparts) {
    const std::size_t object = json.find(cat('"', counterpart.key, "\":{"));
    if (object == std::string::npos) fail(cat("no ", counterpart.key, " in ", quoted(json)));
    const long long difference = json_number(json, "difference", object);
    const auto slack = static_cast<long long>(source_of(counterpart.field).slack_kib);
    if (difference < -slack || difference > slack)
      fail(cat(counterpart.key, " differs from /proc/meminfo by ", difference, " KiB, more than ",
               slack));
  }
  const std::string table = run_command({"--compare"});
  if (table.find("MemTotal") == std::string::npos)
    fail(cat("ramglance --compare names no MemTotal:\n", table));
}

}  // namespace guest
