// The command line: what each option sets, and every way to get it wrong.
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "help.hpp"
#include "test_support.hpp"

namespace ramglance::cli {
namespace {

using namespace std::chrono_literals;

// The vector lets a test write its arguments as a braced list. It holds views, not copies, so the
// text they point at must live at least until the call returns.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(Options, DefaultToATableOfProcOnce) {
  const auto options = parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->output, Output::table);
  // The parser tells an option that was not given from one with a value: watch has to be empty
  // here, not zero seconds.
  EXPECT_FALSE(options->compare);
  EXPECT_FALSE(options->watch);
  EXPECT_FALSE(options->count);
  EXPECT_EQ(options->proc_dir, "/proc");
  EXPECT_EQ(options->source, SourceChoice::module);
  EXPECT_FALSE(options->help);
}

TEST(Options, TakeASource) {
  // The word on the command line and the enumerator differ in the last pair, since auto is a C++
  // keyword and cannot name an enumerator.
  const std::pair<std::string_view, SourceChoice> cases[] = {
      {"module", SourceChoice::module},
      {"meminfo", SourceChoice::meminfo},
      {"auto", SourceChoice::either},
  };
  for (const auto& [name, source] : cases) {
    const auto options = parse({"--json", "--source", name});
    // The text after << is built only when the assertion fails, so error() is not called on a
    // result that holds a value. The other tests rely on this too.
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->source, source);
  }
}

TEST(Options, TakeValuesSeparateOrAfterAnEqualsSign) {
  // Both ways to pass a value are mixed in one call: "0.5" is the word after --watch and becomes
  // 500ms, while 3 is cut from --count=3.
  const auto options =
      parse({"--json", "--compare", "--watch", "0.5", "--count=3", "--proc=/tmp/x"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->output, Output::json);
  EXPECT_TRUE(options->compare);
  EXPECT_EQ(options->watch, 500ms);
  EXPECT_EQ(options->count, 3u);
  EXPECT_EQ(options->proc_dir, "/tmp/x");

  // The same output option given twice is no conflict, whereas --json with --raw is refused.
  const auto raw = parse({"--raw", "--raw", "--watch=2", "--proc", "dir"});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->output, Output::raw);
  EXPECT_EQ(raw->watch, 2s);
  EXPECT_EQ(raw->proc_dir, "dir");
}

TEST(Options, HelpAndVersionWinOverTheRest) {
  // "--he" is there as a prefix that fits --help alone.
  for (const std::string_view help : {"-h", "--help", "--he"}) {
    // Without the help option these arguments fail, because --count needs --watch or
    // --on-pressure. Success shows that help is honoured before that check; --raw with --compare
    // below does the same for --version.
    const auto options = parse({"--count", "1", help});
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->help);
  }
  const auto version = parse({"--raw", "--compare", "--version"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->version);
}

TEST(Options, TakeUnambiguousPrefixesAndEndAtADoubleDash) {
  // Each prefix is long enough to fit one option: "--c" would fit both --compare and --count, but
  // "--comp" and "--cou" do not. The closing "--" with nothing after it is accepted.
  const auto options = parse({"--comp", "--wat", "1", "--cou=2", "--"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->compare);
  EXPECT_EQ(options->watch, 1s);
  EXPECT_EQ(options->count, 2u);
  // After "--" even a word with dashes is a plain argument, and the parser takes none of those, so
  // the error is not about an option.
  EXPECT_EQ(parse({"--", "--json"}).error(), "unexpected argument '--json'");
}

TEST(Options, SayWhatIsWrong) {
  // These beginnings are shared by many cases, which append the refused value in quotes. Changing
  // a message in the parser means changing it here once.
  const std::string_view watch = "--watch: expected a number of seconds from 0.001 to 1e9, got ";
  const std::string_view poll =
      "--poll: expected a time from 1ms, a whole number with us, ms or s, such as 10ms, got ";
  const std::string_view on_pressure =
      "--on-pressure: expected some or full, ':', a threshold, '/' and a window, each time with "
      "us, ms or s, such as some:150ms/2s, got ";
  // Errors are compared as whole texts, so wording and quoting are part of what is held fixed.
  // Byte positions count from 0 within the value: "some:150ms" has ten bytes, so its missing '/'
  // is reported at byte 10, and the threshold in "some:2s/1s" starts at byte 5. "--watch="
  // followed by "1" shows that an empty value after the equals sign is still the value; the next
  // word is not taken instead.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--jsn"}, "unknown option '--jsn'"},
      {{"--jsn=1"}, "unknown option '--jsn=1'"},
      {{"-j"}, "unknown option '-j'"},
      {{"-hx"}, "unknown option '-x'"},
      {{"--c"}, "ambiguous option '--c': --compare, --count"},
      {{"proc"}, "unexpected argument 'proc'"},
      {{"--json", "--raw"}, "--json and --raw cannot be combined"},
      {{"--raw", "--json"}, "--raw and --json cannot be combined"},
      {{"--raw", "--compare"}, "--compare cannot be combined with --raw"},
      {{"--json=yes"}, "--json takes no value"},
      {{"--compare=1"}, "--compare takes no value"},
      {{"--watch"}, "--watch needs a value"},
      {{"--proc"}, "--proc needs a value"},
      {{"--proc", ""}, "--proc: expected a directory, got ''"},
      {{"--proc="}, "--proc: expected a directory, got ''"},
      {{"--watch", "0"}, std::string(watch) + "'0'"},
      {{"--watch", "-1"}, std::string(watch) + "'-1'"},
      {{"--watch", "1s"}, std::string(watch) + "'1s'"},
      {{"--watch", "nan"}, std::string(watch) + "'nan'"},
      {{"--watch", "inf"}, std::string(watch) + "'inf'"},
      {{"--watch", "2e9"}, std::string(watch) + "'2e9'"},
      {{"--watch", "1e-10"}, std::string(watch) + "'1e-10'"},
      {{"--watch", "3e-9"}, std::string(watch) + "'3e-9'"},
      {{"--watch", "0.0009"}, std::string(watch) + "'0.0009'"},
      // What strtod reads besides a plain decimal number.
      {{"--watch", " 1"}, std::string(watch) + "' 1'"},
      {{"--watch", "+1"}, std::string(watch) + "'+1'"},
      {{"--watch", "0x1p0"}, std::string(watch) + "'0x1p0'"},
      {{"--watch=", "1"}, std::string(watch) + "''"},
      {{"--watch", "1", "--count", "0"}, "--count: expected a whole number above 0, got '0'"},
      {{"--watch", "1", "--count", "1.5"}, "--count: expected a whole number above 0, got '1.5'"},
      {{"--watch", "1", "--count", "-2"}, "--count: expected a whole number above 0, got '-2'"},
      {{"--count", "2"}, "--count needs --watch or --on-pressure"},
      {{"--o"}, "ambiguous option '--o': --openmetrics, --on-pressure, --output"},
      {{"--on-pressure", "some:150ms"},
       std::string(on_pressure) +
           "'some:150ms': malformed at byte 10: expected '/', found end of data"},
      {{"--on-pressure", "some:2s/1s"},
       std::string(on_pressure) +
           "'some:2s/1s': threshold out of range at byte 5: longer than the window"},
      {{"--on-pressure", "some:1s/2s", "--watch", "1"},
       "--watch and --on-pressure cannot be combined"},
      {{"--on-pressure", "some:1s/2s", "--raw"}, "--on-pressure cannot be combined with --raw"},
      {{"--compare", "--on-pressure", "some:1s/2s"},
       "--on-pressure cannot be combined with --compare"},
      {{"--openmetrics", "--json"}, "--openmetrics and --json cannot be combined"},
      {{"--openmetrics", "--compare"}, "--compare cannot be combined with --openmetrics"},
      {{"--output", "x.prom"}, "--output needs --openmetrics"},
      {{"--openmetrics", "--output="}, "--output: expected a file, got ''"},
      {{"--openmetrics", "--watch", "1"}, "--watch with --openmetrics needs --output"},
      {{"--openmetrics", "--on-pressure", "full:1s/2s"},
       "--on-pressure with --openmetrics needs --output"},
      {{"--poll", "10ms"}, "--poll needs --on-pressure"},
      {{"--source", "Auto"}, "--source: expected module, meminfo or auto, got 'Auto'"},
      {{"--source", ""}, "--source: expected module, meminfo or auto, got ''"},
      {{"--raw", "--source", "auto"},
       "--raw needs the module's entries: it cannot be combined with --source auto"},
      {{"--source", "meminfo", "--compare", "--json"},
       "--compare needs the module's entries: it cannot be combined with --source meminfo"},
      {{"--watch", "1", "--poll", "10ms"}, "--poll needs --on-pressure"},
      {{"--on-pressure", "some:1s/2s", "--poll", "0ms"}, std::string(poll) + "'0ms'"},
      {{"--on-pressure", "some:1s/2s", "--poll", "-10ms"}, std::string(poll) + "'-10ms'"},
      {{"--on-pressure", "some:1s/2s", "--poll", "10"}, std::string(poll) + "'10'"},
      {{"--on-pressure", "some:1s/2s", "--poll", "10ms5"}, std::string(poll) + "'10ms5'"},
      {{"--on-pressure", "some:1s/2s", "--poll", "999us"}, std::string(poll) + "'999us'"},
      {{"--on-pressure", "some:1s/2s", "--poll", "9999999s"}, std::string(poll) + "'9999999s'"},
      {{"--poll", "2000ms", "--on-pressure", "some:1s/2s"},
       "--poll: 2s is no shorter than the window of some:1s/2s, so no poll would fall within it"},
      {{"--on-pressure", "full:100ms/500ms", "--poll", "1s"},
       "--poll: 1s is no shorter than the window of full:100ms/500ms, so no poll would fall "
       "within it"},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    // Stops the whole test when a case is accepted, because the next line must not ask a
    // successful result for its error. The expected text identifies the case in the output.
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(Options, TakeATriggerOrAnOpenMetricsFile) {
  // A trigger is enough for --count, without --watch. The value's parts arrive in order:
  // full:500ms/2s gives a threshold of 500ms and a window of 2s.
  const auto pressure = parse({"--on-pressure", "full:500ms/2s", "--count", "4", "--json"});
  ASSERT_TRUE(pressure) << pressure.error();
  EXPECT_EQ(pressure->on_pressure, (PressureTrigger{Stall::full, 500ms, 2s}));
  EXPECT_EQ(pressure->count, 4u);
  EXPECT_EQ(pressure->output, Output::json);

  const auto metrics = parse({"--openmetrics", "--output", "m.prom", "--on-pressure=some:1s/2s"});
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->output, Output::openmetrics);
  EXPECT_EQ(metrics->output_file, "m.prom");
  EXPECT_EQ(metrics->on_pressure, (PressureTrigger{Stall::some, 1s, 2s}));
  // Without --output the file name stays empty, and --openmetrics alone is still valid; it is
  // --watch or --on-pressure that makes a file necessary.
  EXPECT_EQ(parse({"--openmetrics"})->output_file, "");

  // --poll comes before the trigger it depends on, so the two can only be checked against each
  // other once both have been read.
  const auto poll = parse({"--poll", "10ms", "--on-pressure", "some:150ms/2s"});
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_EQ(poll->poll, 10ms);
  // The smallest interval accepted; 999us is refused among the errors above.
  EXPECT_EQ(parse({"--on-pressure", "some:1s/2s", "--poll=1ms"})->poll, 1ms);
  // The largest for this trigger: 1999999us is one microsecond short of the 2s window, and an
  // interval as long as the window is refused.
  EXPECT_EQ(parse({"--on-pressure", "some:1s/2s", "--poll", "1999999us"})->poll, 1999999us);
  EXPECT_FALSE(pressure->poll);
}

TEST(Options, TakeTheEdgesOfTheInterval) {
  // Both ends of the range belong to it: 0.001 becomes exactly 1ms, while 0.0009 is refused above.
  // At the other end 1e9 is accepted and 2e9 is not.
  EXPECT_EQ(parse({"--watch", "0.001"})->watch, 1ms);
  EXPECT_EQ(parse({"--watch", "1e9"})->watch, 1'000'000'000s);
}

// The program's locale, as a service that links the library may set one, with a comma for the
// decimal point: built here by localedef, found through LOCPATH.
class CommaLocale {
 public:
  CommaLocale() {
    // Defines the numeric category alone, which is what decides how strtod reads a decimal point.
    // U+002C is the comma.
    dir_.write("comma.def",
               "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\n"
               "grouping -1\nEND LC_NUMERIC\n");
    const std::string localedef =
        "localedef -c -i " + dir_.str() + "/comma.def " + dir_.str() + "/comma >/dev/null 2>&1";
    // It says 1 for the categories it was not given; whether it built the locale, setlocale says.
    std::system(localedef.c_str());
    ::setenv("LOCPATH", dir_.str().c_str(), 1);
    // A null result means the locale could not be loaded. A constructor has no return value to say
    // so, hence the flag that the test asks for.
    set_ = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  }
  // The locale and LOCPATH belong to the whole process, so a copy's destructor would reset them
  // while the first object still counts on them.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  ~CommaLocale() {
    // Goes back to "C", the locale a C++ program starts in, so that tests run later in this
    // process do not read numbers with a comma. The directory is a member and is destroyed only
    // after this body has run.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
  }

  bool set() const { return set_; }

 private:
  // Holds the definition and the locale built from it, to which LOCPATH points, so it has to last
  // as long as the object.
  test::TempDir dir_;
  bool set_ = false;
};

TEST(Options, ReadSecondsWithAPointInAnyLocale) {
  const CommaLocale comma;
  ASSERT_TRUE(comma.set()) << "localedef could not build a locale (Debian: the locales package)";
  // In the "C" locale strtod would stop at the comma and return 0. Without this check the test
  // could pass with no comma locale in force and prove nothing.
  ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);  // the locale is in force
  const auto half = parse({"--watch", "0.5"});
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->watch, 500ms);
  // strtod itself would take this text in the present locale, so the refusal shows that the parser
  // does not follow the locale.
  EXPECT_FALSE(parse({"--watch", "0,5"}));
}

// The lines of --help's section HEADING, up to the next heading: a line that is not indented.
std::vector<std::string> help_section(std::string_view heading) {
  std::istringstream text{std::string(help_text)};
  std::vector<std::string> lines;
  bool within = false;
  for (std::string line; std::getline(text, line);) {
    // An empty line is not a heading: inside the section it is kept, and the section goes on after
    // it.
    if (!line.empty() && line[0] != ' ') {
      // The heading's own line is not stored. A heading that does not occur leaves the result
      // empty.
      within = line == heading;
    } else if (within) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The forms of --help's SYNOPSIS, each with its continuation lines and without "ramglance".
std::vector<std::string> synopsis_forms() {
  std::vector<std::string> forms;
  for (const std::string& line : help_section("SYNOPSIS")) {
    constexpr std::string_view command = "    ramglance ";
    // Exactly four spaces and the command's name start a new form. Other lines are joined to the
    // last one with their indentation, which keeps the words on both sides apart when tokens()
    // splits them.
    if (line.starts_with(command)) {
      forms.push_back(line.substr(command.size()));
    } else if (!forms.empty()) {
      forms.back() += line;
    }
  }
  return forms;
}

// LINE's words and the brackets, braces and bars between them, as separate tokens.
std::vector<std::string> tokens(std::string_view line) {
  // The last element is the token being built and may be empty. "[-h|--raw]" ends up as "[", "-h",
  // "|", "--raw" and "]".
  std::vector<std::string> tokens{""};
  for (const char c : line) {
    const bool mark = std::string_view("[]{}|").contains(c);
    // A new token is started only if the present one has text, so a run of spaces leaves no empty
    // tokens behind.
    if ((mark || c == ' ') && !tokens.back().empty()) tokens.emplace_back();
    if (mark) {
      // The last token is empty by now, so the mark overwrites nothing. The fresh one after it
      // keeps the next word from joining the mark.
      tokens.back() = c;
      tokens.emplace_back();
    } else if (c != ' ') {
      tokens.back() += c;
    }
  }
  if (tokens.back().empty()) tokens.pop_back();
  return tokens;
}

using Args = std::vector<std::string>;

// Every argument list that TOKENS offer from AT to CLOSER, the bracket or brace that ends a group
// ('\0' for the whole line): a bar separates alternatives, [ ] is optional, { } a choice that
// must be made. Placeholders are filled with valid values.
std::vector<Args> combinations(const std::vector<std::string>& tokens, std::size_t& at,
                               char closer) {
  // The values must also suit each other: INTERVAL's 10ms is shorter than the 2s window of
  // TRIGGER, or a form with both would be refused. SOURCE's auto is refused together with --raw,
  // so a form that offered the two would fail the test.
  static const std::map<std::string, std::string, std::less<>> values{{"SECONDS", "2"},
                                                                      {"N", "3"},
                                                                      {"DIR", "/proc"},
                                                                      {"FILE", "ramglance.prom"},
                                                                      {"TRIGGER", "some:150ms/2s"},
                                                                      {"INTERVAL", "10ms"},
                                                                      {"SOURCE", "auto"}};
  std::vector<Args> alternatives;
  // Starts with one empty list rather than none: the product below pairs each list here with each
  // choice, and from no lists it would make none.
  std::vector<Args> current{{}};
  for (;;) {
    // Running out of tokens is right only for the whole line. Inside a group it is reported, and
    // what has been gathered so far is still returned.
    if (at == tokens.size()) {
      EXPECT_EQ(closer, '\0') << "a group without its " << closer;
      break;
    }
    // AT is shared with the nested calls, so after a group the caller goes on behind its closing
    // bracket.
    const std::string& token = tokens[at++];
    if (token == "]" || token == "}") {
      // At the top level the closer is '\0', which equals neither mark, so a closing bracket
      // without an opening one is reported here.
      EXPECT_EQ(token, std::string(1, closer)) << "a stray " << token;
      break;
    }
    if (token == "|") {
      alternatives.insert(alternatives.end(), current.begin(), current.end());
      current = {{}};
      continue;
    }
    std::vector<Args> choices;
    if (token == "[" || token == "{") {
      choices = combinations(tokens, at, token == "[" ? ']' : '}');
      // The empty list stands for leaving the group out. A group in braces gets none, so one of
      // its alternatives has to be taken.
      if (token == "[") choices.emplace_back();
    } else if (token.starts_with('-')) {
      choices = {{token}};
    } else {
      const auto value = values.find(token);
      if (value == values.end()) ADD_FAILURE() << "no value for the placeholder " << token;
      // An unknown placeholder has already failed the test; its own name is used so that the walk
      // can go on.
      choices = {{value != values.end() ? value->second : token}};
    }
    // The product of what came before and what may follow: two lists and three choices make six.
    // "--watch SECONDS [--count N]" thus gives "--watch 2 --count 3" and "--watch 2".
    std::vector<Args> next;
    for (const Args& head : current) {
      for (const Args& tail : choices) {
        next.push_back(head);
        next.back().insert(next.back().end(), tail.begin(), tail.end());
      }
    }
    current = std::move(next);
  }
  // The last alternative has no bar after it, so it is added here.
  alternatives.insert(alternatives.end(), current.begin(), current.end());
  return alternatives;
}

// The synopsis offers every option OPTIONS describes, and only what the parser takes: each of its
// combinations is accepted.
TEST(Options, TakeEveryCombinationTheSynopsisOffers) {
  std::set<std::string> named;
  std::size_t offered = 0;
  for (const std::string& form : synopsis_forms()) {
    std::size_t at = 0;
    const std::vector<std::string> words = tokens(form);
    // Collects the words of all the forms, brackets and placeholders included, for the check
    // against OPTIONS at the end.
    named.insert(words.begin(), words.end());
    for (const Args& args : combinations(words, at, '\0')) {
      // The views point into ARGS, which stays alive until this combination has been parsed.
      const std::vector<std::string_view> views(args.begin(), args.end());
      const auto options = parse(views);
      std::string command = "ramglance";
      for (const std::string& arg : args) command += ' ' + arg;
      EXPECT_TRUE(options) << command << ": " << options.error();
      ++offered;
    }
  }
  // All six forms and their options, not an empty or unread synopsis.
  EXPECT_GT(offered, 50u);

  // Each option's heading in OPTIONS, indented by four: "    --watch SECONDS", "    -h, --help"
  // (and a line of the text after them, "    -- nothing is an option").
  for (const std::string& line : help_section("OPTIONS")) {
    if (!line.starts_with("    -")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // The length test leaves out the bare "--", which is not an option's name. Short names such
      // as -h are not looked up.
      if (word.size() > 2 && word.starts_with("--")) {
        EXPECT_TRUE(named.contains(word)) << word << " is in no form of the synopsis";
      }
    }
  }
}

}  // namespace
}  // namespace ramglance::cli
