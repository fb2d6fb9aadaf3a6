/*
 * Saves the boot results of one variant as tab-separated lines, then reads such files back and
 * prints them side by side as one table. write_results puts the variant's name on the first line
 * and a tagged record on each line after it. read_variant folds those records into tallies, summed
 * counts, skip reasons and problems, and print_matrix makes a column of each variant. Writer and
 * reader must agree on tag, field order and field count, since the reader throws on a line it does
 * not match.
 */
#include "matrix.hpp"

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "protocol.hpp"

namespace vm {

namespace {

std::vector<std::string> fields(const std::string& line) {
  // getline gives no field after a final tab, so "a\tb\t" yields two fields, not three. The size
  // tests in read_variant depend on this count.
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// Values by name, in the order the names first came.
template <class Value>
class Ordered {
 public:
  // `initial` is used only for a name not seen before. The reference points into the vector, so
  // use it before the next call: adding another name may move the entries.
  Value& at(const std::string& name, Value initial) {
    for (auto& [key, value] : entries_)
      if (key == name) return value;
    return entries_.emplace_back(name, initial).second;
  }
  const Value* find(const std::string& name) const {
    for (const auto& [key, value] : entries_)
      if (key == name) return &value;
    return nullptr;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// A check's boots in one variant: how many passed it, failed it, skipped it.
struct Tally {
  int passed = 0, failed = 0, skipped = 0;
  // One failed boot outweighs any number of passes: 3 passed and 1 failed shows FAIL. "skip" is
  // left for a check that no boot passed or failed.
  std::string_view cell() const { return failed ? "FAIL" : passed ? "pass" : "skip"; }
};

struct Variant {
  std::string name;
  Ordered<Tally> checks;
  Ordered<long long> counts;
  // By reason, the boots that skipped a check for it.
  Ordered<std::vector<std::string>> skip_reasons;
  std::vector<std::string> problems;
};

Variant read_variant(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("no results in " + file.string());
  Variant variant;
  // The variant's name has no tag, so it must be taken before the loop, which would reject it as a
  // record.
  std::getline(in, variant.name);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = fields(line);
    if (f.size() == 4 && f[0] == "check") {
      // Any word but "ok" counts as a failure, so an unexpected one cannot turn into a pass.
      ++(f[2] == "ok" ? variant.checks.at(f[3], {}).passed : variant.checks.at(f[3], {}).failed);
    } else if (f.size() == 4 && f[0] == "skip") {
      ++variant.checks.at(f[2], {}).skipped;
      std::vector<std::string>& boots = variant.skip_reasons.at(f[3], {});
      // A boot that skips several checks for the same reason is listed under it once.
      if (std::find(boots.begin(), boots.end(), f[1]) == boots.end()) boots.push_back(f[1]);
    } else if (f.size() == 4 && f[0] == "count") {
      // Counts of the same name add up over the checks and boots of the variant: 10 and 5 give 15.
      // stoll throws if the field does not start with a number.
      variant.counts.at(f[2], 0) += std::stoll(f[3]);
    } else if (f.size() == 3 && f[0] == "problem") {
      variant.problems.push_back(f[1] + ": " + f[2]);
    } else {
      // A name or text that itself held a tab ends up here too, as it changes the number of
      // fields.
      throw std::runtime_error(file.string() + ": unreadable line: " + line);
    }
  }
  return variant;
}

std::string padded(std::string_view text, std::size_t width) {
  // The min keeps the unsigned subtraction from wrapping: text longer than `width` gets no padding
  // instead of a huge one.
  return std::string(text) + std::string(width - std::min(width, text.size()), ' ');
}

// `text` in lines of at most `width`, broken at spaces, each line after the
// first starting with `indent`; a word too long for a line has one of its own.
std::vector<std::string> wrapped(std::string_view text, std::size_t width,
                                 std::string_view indent) {
  // There is one line from the start, so back() here and front() in print_matrix hold even for
  // empty text, such as the header's label.
  std::vector<std::string> lines{""};
  // Words are counted because a continued line already holds its indent and so is not empty when
  // its first word comes.
  std::size_t words_on_line = 0;
  for (std::size_t at = 0; at < text.size();) {
    // After the last space find returns npos; the min turns that into the end of the text, and
    // `at` then steps past it and ends the loop.
    const std::size_t space = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, space - at);
    // The 1 is the joining space. With no word on the line yet the test is skipped, so an overlong
    // word stays where it is and leaves no blank line before it.
    if (words_on_line > 0 && lines.back().size() + 1 + word.size() > width) {
      lines.emplace_back(indent);
      words_on_line = 0;
    }
    if (words_on_line++ > 0) lines.back() += ' ';
    lines.back() += word;
    at = space + 1;
  }
  return lines;
}

}  // namespace

void write_results(const std::filesystem::path& file, std::string_view variant,
                   std::span<const BootResult> boots) {
  std::ofstream out(file, std::ios::trunc);
  out << variant << '\n';
  for (const BootResult& result : boots) {
    for (const CheckResult& check : result.verdict.checks) {
      // Tested before `ok`, because a skipped check may have `ok` set and would otherwise be
      // written as a pass. Its diagnostics are left out, so it adds no counts.
      if (check.skipped) {
        out << "skip\t" << result.boot << '\t' << check.name << '\t' << *check.skipped << '\n';
        continue;
      }
      out << "check\t" << result.boot << '\t' << (check.ok ? "ok" : "fail") << '\t' << check.name
          << '\n';
      for (const std::string& diagnostic : check.diagnostics) {
        if (!diagnostic.starts_with(protocol::count_prefix)) continue;
        const std::string counted = diagnostic.substr(protocol::count_prefix.size());
        // Split at the last space, since the name may hold spaces itself: "pages read 10" gives
        // "pages read" and "10".
        const std::size_t space = counted.rfind(' ');
        if (space == std::string::npos) continue;
        out << "count\t" << result.boot << '\t' << counted.substr(0, space) << '\t'
            << counted.substr(space + 1) << '\n';
      }
    }
    for (const std::string& problem : result.verdict.problems)
      out << "problem\t" << result.boot << '\t' << problem << '\n';
  }
  // A stream's error state sticks, so a failed open is caught here as well.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

bool print_matrix(std::ostream& out, std::span<const std::filesystem::path> files) {
  std::vector<Variant> variants;
  // All files are read before anything is printed, so a missing or unreadable one throws with
  // `out` untouched.
  for (const std::filesystem::path& file : files) variants.push_back(read_variant(file));

  // Rows in the order they first appear, variant by variant.
  Ordered<bool> checks;
  // Used as an ordered set: only the names matter, the values are never read.
  Ordered<bool> counted;
  for (const Variant& variant : variants) {
    for (const auto& [name, tally] : variant.checks) checks.at(name, true);
    for (const auto& [what, n] : variant.counts) counted.at(what, true);
  }

  // A name too long for its column goes on, whole, on lines of its own
  // below, indented. Each column is as wide as its variant's name or its
  // widest count.
  constexpr std::size_t name_width = 56;
  // Calls `cell` exactly once per variant. The check rows rely on that, as their callback also
  // counts the totals.
  auto row = [&](std::string_view label, auto cell) {
    const std::vector<std::string> name = wrapped(label, name_width, "  ");
    std::string line = padded(name.front(), name_width);
    for (const Variant& variant : variants)
      line += "  " + padded(cell(variant), std::max<std::size_t>(variant.name.size(), 7));
    // Drops the last cell's padding. For a line of spaces only, npos + 1 is 0 and the line comes
    // out empty.
    out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
    for (std::size_t i = 1; i < name.size(); ++i) out << name[i] << '\n';
  };

  int passes = 0;
  int failures = 0;
  int skips = 0;
  row("", [](const Variant& v) { return v.name; });
  for (const auto& [check, unused] : checks) {
    row(check, [&](const Variant& v) -> std::string {
      const Tally* tally = v.checks.find(check);
      if (!tally) return "-";
      // Same order of precedence as Tally::cell, so the totals agree with the cells shown. A "-"
      // has returned already and counts nowhere.
      ++(tally->failed ? failures : tally->passed ? passes : skips);
      return std::string(tally->cell());
    });
  }
  for (const auto& [what, unused] : counted) {
    row(what, [&](const Variant& v) {
      const long long* n = v.counts.find(what);
      return n ? std::to_string(*n) : std::string("-");
    });
  }
  for (const Variant& variant : variants) {
    for (const auto& [reason, boots] : variant.skip_reasons) {
      std::string line = variant.name + ": skipped, " + reason + ":";
      for (std::size_t i = 0; i < boots.size(); ++i) line += (i ? ", " : " ") + boots[i];
      out << line << '\n';
    }
  }
  for (const Variant& variant : variants) {
    // A copy, because the variants are const here and one more line may be added. A variant whose
    // checks were all skipped gets that line too.
    std::vector<std::string> problems = variant.problems;
    // A kernel that ran nothing has not passed.
    if (std::none_of(variant.checks.begin(), variant.checks.end(),
                     [](const auto& check) { return check.second.passed || check.second.failed; }))
      problems.emplace_back("no check ran");
    for (const std::string& problem : problems) {
      out << variant.name << ": " << problem << '\n';
      ++failures;
    }
  }
  // A check counts once per variant; boot problems count as failures.
  out << "matrix: " << passes << " passed, " << failures << " failed, " << skips << " skipped\n";
  return failures == 0;
}

}  // namespace vm
