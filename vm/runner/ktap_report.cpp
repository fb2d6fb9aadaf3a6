#include "ktap_report.hpp"

#include <fstream>
#include <ostream>
#include <stdexcept>

#include "protocol.hpp"

namespace vm {

namespace {

// A description cannot hold '#', which starts its directive, nor a line end.
std::string ktap_text(std::string_view text, bool description) {
  std::string safe;
  for (char c : text) {
    if (c == '\n' || c == '\r')
      safe += ' ';
    else if (c == '#' && description)
      safe += "%23";
    else
      safe += c;
  }
  return safe;
}

// kunit.py stops reading a log at a line that holds one of the kernel's
// end-of-run messages, wherever in the line: a problem that quotes one is
// written with the message's first space escaped.
std::string unending(std::string line) {
  for (std::string_view end :
       {"List of all partitions:", "Kernel panic - not syncing: VFS:", "reboot: System halted"}) {
    const std::size_t space = end.find(' ');
    for (std::size_t at = line.find(end); at != std::string::npos; at = line.find(end, at))
      line.replace(at + space, 1, "%20");
  }
  return line;
}

std::string result_line(bool ok, std::size_t number, std::string_view description) {
  return std::string(ok ? "ok " : "not ok ") + std::to_string(number) + " - " +
         ktap_text(description, true);
}

}  // namespace

std::vector<std::string> ktap_results(const Verdict& verdict) {
  std::vector<std::string> lines;
  std::size_t number = 0;
  for (const CheckResult& check : verdict.checks) {
    for (const std::string& diagnostic : check.diagnostics)
      lines.push_back("# " + ktap_text(diagnostic, false));
    std::string line = result_line(check.ok, ++number, check.name);
    if (check.skipped)
      line += std::string(protocol::skip_directive) + ktap_text(*check.skipped, false);
    lines.push_back(std::move(line));
  }
  for (const std::string& problem : verdict.problems)
    lines.push_back(result_line(false, ++number, problem));
  return lines;
}

void write_ktap(std::ostream& out, std::string_view kernel, std::span<const BootResult> boots) {
  // The run is one test, named for its kernel, with a subtest per boot.
  out << protocol::ktap_version << "\n1..1\n  " << protocol::ktap_version
      << "\n  # Subtest: " << ktap_text(kernel, true) << "\n  1.." << boots.size() << "\n";
  std::size_t number = 0;
  bool passed = true;
  for (const BootResult& boot : boots) {
    const Verdict& verdict = boot.verdict;
    out << "    " << protocol::ktap_version << "\n    # Subtest: " << ktap_text(boot.boot, true)
        << "\n    1.." << verdict.checks.size() + verdict.problems.size() << "\n";
    for (const std::string& line : ktap_results(verdict)) out << "    " << unending(line) << "\n";
    // A boot not booted is skipped, unless the kernel fails for its lack.
    const std::string not_booted =
        boot.not_booted ? "not booted: " + ktap_text(*boot.not_booted, false) : "";
    if (boot.not_booted && !verdict.passed()) out << "  # " << not_booted << "\n";
    out << "  " << result_line(verdict.passed(), ++number, boot.boot);
    if (boot.not_booted && verdict.passed()) out << protocol::skip_directive << not_booted;
    out << "\n";
    passed = passed && verdict.passed();
  }
  out << result_line(passed, 1, kernel) << "\n";
}

void write_ktap(const std::filesystem::path& file, std::string_view kernel,
                std::span<const BootResult> boots) {
  std::ofstream out(file, std::ios::trunc);
  write_ktap(out, kernel, boots);
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path ktap_beside(const std::filesystem::path& results) {
  return std::filesystem::path(results).replace_extension(".ktap");
}

}  // namespace vm
