/*
 * Turns .config text into a list of entries in file order, with an index from option name to list
 * position. read loads a file and hands its text to parse, which cuts it into lines and stores
 * each option through Config::add, stopping at the first error. Lookups go through Config::value,
 * which gives n for an option it lacks; state and string interpret that text.
 */
#include "kconfig.hpp"

#include <fstream>
#include <sstream>

namespace kconfig {

namespace {

constexpr std::string_view prefix = "CONFIG_";
constexpr std::string_view not_set_suffix = " is not set";

bool is_option_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                              "vwxyz0123456789_") == std::string_view::npos;
}

// A quoted value without its quotes and with its escapes undone.
std::optional<std::string> unquoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash gives way to the character after it, so "a\"b" yields a"b. The bound keeps this
    // step from reaching the closing quote.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::string written(const Entry& entry) {
  // CONFIG_X=n and the comment form are both stored as n, so they do not clash and both print this
  // way.
  if (entry.value == "n") return "# CONFIG_" + entry.option + " is not set";
  return "CONFIG_" + entry.option + "=" + entry.value;
}

}  // namespace

std::string_view describe(State state) {
  switch (state) {
    case State::built_in:
      return "built in";
    case State::module:
      return "module";
    case State::not_set:
      break;
  }
  return "not set";
}

std::expected<void, std::string> Config::add(Entry entry) {
  if (auto known = index_.find(entry.option); known != index_.end()) {
    const Entry& before = entries_[known->second];
    if (before.value == entry.value) return {};
    return std::unexpected(written(before) + " clashes with " + written(entry));
  }
  // The size before the push is the position the entry will take. The name is copied here, before
  // the move below.
  index_.emplace(entry.option, entries_.size());
  entries_.push_back(std::move(entry));
  return {};
}

std::string Config::value(std::string_view option) const {
  const auto found = index_.find(option);
  return found == index_.end() ? "n" : entries_[found->second].value;
}

State Config::state(std::string_view option) const {
  const std::string set = value(option);
  if (set == "n") return State::not_set;
  return set == "m" ? State::module : State::built_in;
}

std::optional<std::string> Config::string(std::string_view option) const {
  return unquoted(value(option));
}

std::expected<Config, std::string> parse(std::string_view text) {
  Config config;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // Without a final newline find returns npos, so the line ends with the text, and start then
    // passes the size and ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    const auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(line_number) + ": " + std::string(why));
    };
    Entry entry;
    // Must come before the comment branch, which would skip the line and lose the option.
    if (line.starts_with("# CONFIG_") && line.ends_with(not_set_suffix)) {
      line.remove_prefix(2 + prefix.size());
      line.remove_suffix(not_set_suffix.size());
      entry = {std::string(line), "n"};
    } else if (line.empty() || line.starts_with('#')) {
      continue;
    } else if (const std::size_t equals = line.find('=');
               line.starts_with(prefix) && equals != std::string_view::npos) {
      // Splits at the first '=', so later ones stay in the value, as in
      // CONFIG_CMDLINE="console=ttynull".
      entry = {std::string(line.substr(prefix.size(), equals - prefix.size())),
               std::string(line.substr(equals + 1))};
      if (entry.value.empty()) return fail("no value");
      if (entry.value.front() == '"' && !unquoted(entry.value)) return fail("an unclosed quote");
    } else {
      return fail("neither CONFIG_X=VALUE nor # CONFIG_X is not set");
    }
    if (!is_option_name(entry.option)) return fail("no option name");
    if (auto added = config.add(std::move(entry)); !added) return fail(added.error());
  }
  return config;
}

std::expected<Config, std::string> read(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::unexpected("cannot read " + file.string());
  auto config = parse((std::ostringstream() << in.rdbuf()).str());
  if (!config) return std::unexpected(file.string() + ": " + config.error());
  // A file that is empty or holds only comments parses without error, so it is caught here.
  if (config->entries().empty())
    return std::unexpected(file.string() + ": no CONFIG_ options: not a kernel's .config");
  return config;
}

}  // namespace kconfig
