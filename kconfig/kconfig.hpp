// A kernel's Kconfig as its .config (or a fragment) states it: what is
// built in, built as a module or not set, the string values, and whether a
// fragment holds in a .config. The VM bench's runner and the module's
// checker read kernels' .config files with it.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kconfig {

enum class State { built_in, module, not_set };

// "built in", "module" or "not set".
std::string_view describe(State state);

struct Entry {
  std::string option;  // without the CONFIG_ prefix
  // As written after '=': y, m, a number, a quoted string; n for "is not set".
  std::string value;
};

class Config {
 public:
  // Refuses a second value for an option it has (fragments that clash).
  std::expected<void, std::string> add(Entry entry);

  // An option absent, =n or "is not set" is not set; any value other than
  // y and m (a number, a string) counts as built in.
  State state(std::string_view option) const;
  bool built_in(std::string_view option) const { return state(option) == State::built_in; }
  // A string option's value, unquoted; nothing if unset or not a string.
  std::optional<std::string> string(std::string_view option) const;
  // The value as written, n where it is not set.
  std::string value(std::string_view option) const;
  // The entries in the order they came.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Reads `CONFIG_X=VALUE` and `# CONFIG_X is not set` lines; other comments
// and blank lines are skipped, anything else is refused with its line.
std::expected<Config, std::string> parse(std::string_view text);
// A kernel's .config, parsed. A file without a single option is refused:
// no kernel's .config is empty, so it is the wrong file.
std::expected<Config, std::string> read(const std::filesystem::path& file);

}  // namespace kconfig
