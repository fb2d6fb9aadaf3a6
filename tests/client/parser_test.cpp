// The strict parsers of the module's four lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ramglance/ramglance.hpp"

namespace ramglance {
namespace {

using Values = std::vector<Kib>;

// Each parser, with its result flattened so that one table can cover all four.
struct Format {
  // Both the key that format() looks up and the label printed when a check fails.
  const char* entry;
  // A plain function pointer, so the lambdas in the table can capture nothing: one with a capture
  // would not convert.
  Result<Values> (*parse)(std::string_view);
  std::string_view valid;  // a good line, each of whose bytes the tests break in turn
  // In the order in which the entry's lambda lists the fields, since the vectors are compared
  // element by element.
  Values valid_values;
};

// Brings a parser's own result type to Result<Values>. An error passes through unchanged, so the
// tests see the code, byte and message the parser gave; a value goes through values_of, which
// picks the fields and their order.
template <class T>
Result<Values> flatten(const Result<T>& result, auto values_of) {
  // Has to come before the dereference below, which is undefined when the result holds an error.
  if (!result) return std::unexpected(result.error());
  return values_of(*result);
}

// The sweeping tests loop over this table, so an entry added here is covered by them at once. Its
// valid line must contain no 'x', because the broken-byte test writes that letter over each byte
// and expects a failure there.
const Format formats[] = {
    {"ramglance",
     [](std::string_view text) {
       return flatten(parse_ramglance(text), [](const MemoryReport& r) {
         return Values{r.free, r.available, r.file_lru};
       });
     },
     "Fr:12,Av:345,Fc:6789\n",
     {12, 345, 6789}},
    {"meminfo_sw",
     [](std::string_view text) {
       return flatten(parse_meminfo_sw(text), [](const SwapReport& r) {
         return Values{r.swap_free, r.anon_lru};
       });
     },
     "Sf:2097152,As:10\n",
     {2097152, 10}},
    {"meminfo_size",
     [](std::string_view text) {
       // A line with a single number becomes a vector of one element.
       return flatten(parse_meminfo_size(text), [](Kib kib) { return Values{kib}; });
     },
     "7864320\n",
     {7864320}},
    {"meminfo_spec",
     [](std::string_view text) {
       return flatten(parse_meminfo_spec(text), [](Kib kib) { return Values{kib}; });
     },
     "MemTotal:       8388608 KB\n",
     {8388608}},
};

// Finds a table entry by its text; the comparison with a string_view compares characters, not
// pointers.
const Format& format(std::string_view entry) {
  for (const Format& f : formats) {
    if (f.entry == entry) return f;
  }
  // A misspelt name in a case list ends the test with an exception, which GoogleTest reports as a
  // failure, instead of passing over the case.
  throw std::invalid_argument(std::string(entry));
}

TEST(Parser, AcceptsEachValidLine) {
  for (const Format& f : formats) {
    // Compares the whole result with the values: one that holds an error is simply unequal, so no
    // check is needed before it.
    EXPECT_EQ(f.parse(f.valid), f.valid_values) << f.entry;
  }
}

// Any byte turned into 'x', which no format allows anywhere, is caught at that very byte.
TEST(Parser, RejectsEachBrokenByteAtItsOffset) {
  for (const Format& f : formats) {
    for (std::size_t byte = 0; byte < f.valid.size(); ++byte) {
      // A fresh copy for each round, so that exactly one byte is wrong. With "Fr:12,..." byte 3
      // gives "Fr:x2", where a digit is missing, and byte 4 gives "Fr:1x2", where the number ends
      // and the comma is missing.
      std::string line(f.valid);
      line[byte] = 'x';
      const auto result = f.parse(line);
      // Fatal, because error() may not be called on a result that holds a value.
      ASSERT_FALSE(result) << f.entry << ": " << line;
      EXPECT_EQ(result.error().code, Errc::malformed) << line;
      EXPECT_EQ(result.error().byte, byte) << line;
      EXPECT_TRUE(result.error().message.ends_with("found 'x'")) << result.error().message;
    }
  }
}

TEST(Parser, RejectsEachTruncationAtItsEnd) {
  for (const Format& f : formats) {
    // Runs from the empty text to the line without its newline. A cut inside a number leaves
    // digits that are valid so far: "7864320\n" cut to "786" fails at byte 3, where the data ends,
    // and not at the number's start.
    for (std::size_t size = 0; size < f.valid.size(); ++size) {
      const auto result = f.parse(f.valid.substr(0, size));
      ASSERT_FALSE(result) << f.entry << ": " << size;
      EXPECT_EQ(result.error().code, Errc::malformed);
      EXPECT_EQ(result.error().byte, size);
      EXPECT_TRUE(result.error().message.ends_with("found end of data")) << result.error().message;
    }
  }
}

TEST(Parser, RejectsAnythingAfterTheNewline) {
  for (const Format& f : formats) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of "\0" at one byte. Built from a plain literal the view
    // would stop at the NUL and be empty, and the line would parse.
    for (const std::string_view extra : {"\n"sv, "x"sv, "\0"sv}) {
      // The joined string dies at the end of this statement, so the result has to own what the
      // checks below read.
      const auto result = f.parse(std::string(f.valid) + std::string(extra));
      ASSERT_FALSE(result) << f.entry;
      EXPECT_EQ(result.error().byte, f.valid.size());
      EXPECT_TRUE(result.error().message.find("expected end of data") != std::string::npos)
          << result.error().message;
    }
  }
}

struct Good {
  const char* entry;
  std::string_view text;
  Values values;
};

// The range is 0 to 2^64 - 1, both included. A lone 0 is a number, although a 0 before another
// digit is refused, and the seven blanks after "MemTotal:" stay seven however long the number is.
TEST(Parser, AcceptsTheEdgesOfTheRange) {
  const Good cases[] = {
      {"ramglance", "Fr:0,Av:0,Fc:0\n", {0, 0, 0}},
      {"ramglance",
       "Fr:18446744073709551615,Av:18446744073709551615,Fc:18446744073709551615\n",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX}},
      {"meminfo_sw", "Sf:0,As:0\n", {0, 0}},
      {"meminfo_sw", "Sf:18446744073709551615,As:1\n", {UINT64_MAX, 1}},
      {"meminfo_size", "0\n", {0}},
      {"meminfo_size", "18446744073709551615\n", {UINT64_MAX}},
      {"meminfo_spec", "MemTotal:       4194304 KB\n", {4194304}},
      {"meminfo_spec", "MemTotal:       18446744073709551615 KB\n", {UINT64_MAX}},
  };
  for (const Good& c : cases) EXPECT_EQ(format(c.entry).parse(c.text), c.values) << c.text;
}

// Three fields of 3 bytes of label, 20 digits and one comma or newline: 3 * 24 = 72.
TEST(Parser, TheLongestLineIs72Bytes) {
  EXPECT_EQ(
      std::string_view("Fr:18446744073709551615,Av:18446744073709551615,Fc:18446744073709551615\n")
          .size(),
      72u);
}

struct Bad {
  const char* entry;
  std::string_view text;
  Errc code;
  // For malformed text the byte that does not fit; for a number out of range its first digit, as
  // in "Fr:18446744073709551616", which gives 3.
  std::size_t byte;
  std::string_view message;
};

TEST(Parser, SaysPreciselyWhatIsWrong) {
  using namespace std::string_view_literals;
  // A needless zero is reported at the digit after it, so "Fr:01" gives byte 4 and "00" gives byte
  // 1. The texts with a NUL inside need the sv suffix, or they would end there.
  const Bad cases[] = {
      {"ramglance", "", Errc::malformed, 0, "malformed at byte 0: expected 'F', found end of data"},
      {"ramglance", "fr:1,Av:2,Fc:3\n", Errc::malformed, 0,
       "malformed at byte 0: expected 'F', found 'f'"},
      {"ramglance", "Sf:1,As:2\n", Errc::malformed, 0,
       "malformed at byte 0: expected 'F', found 'S'"},
      {"ramglance", "Fr:1,Av:2,Fc:3", Errc::malformed, 14,
       "malformed at byte 14: expected a newline, found end of data"},
      {"ramglance", "Fr:1,Av:2,Fc:3\r\n", Errc::malformed, 14,
       "malformed at byte 14: expected a newline, found byte 0x0d"},
      {"ramglance", "Fr:1, Av:2,Fc:3\n", Errc::malformed, 5,
       "malformed at byte 5: expected 'A', found a blank"},
      {"ramglance", "Fr:-1,Av:2,Fc:3\n", Errc::malformed, 3,
       "malformed at byte 3: expected a digit, found '-'"},
      {"ramglance", "Fr:+1,Av:2,Fc:3\n", Errc::malformed, 3,
       "malformed at byte 3: expected a digit, found '+'"},
      {"ramglance", "Fr:01,Av:2,Fc:3\n", Errc::malformed, 4,
       "malformed at byte 4: number has a leading zero"},
      {"ramglance", "Fr:1\0,Av:2,Fc:3\n"sv, Errc::malformed, 4,
       "malformed at byte 4: expected ',', found a NUL byte"},
      {"ramglance", "Fr:1,Av:2,Fc:\xc3\xa9\n", Errc::malformed, 13,
       "malformed at byte 13: expected a digit, found byte 0xc3"},
      {"ramglance", "Fr:18446744073709551616,Av:2,Fc:3\n", Errc::out_of_range, 3,
       "number out of range at byte 3: more than 18446744073709551615"},
      {"ramglance", "Fr:1,Av:2,Fc:100000000000000000000000000000\n", Errc::out_of_range, 13,
       "number out of range at byte 13: more than 18446744073709551615"},
      {"meminfo_sw", "Sf:2097152;As:1987654\n", Errc::malformed, 10,
       "malformed at byte 10: expected ',', found ';'"},
      {"meminfo_sw", "Sf:1,As:2,\n", Errc::malformed, 9,
       "malformed at byte 9: expected a newline, found ','"},
      {"meminfo_sw", "Sf:1,As:2\n\0"sv, Errc::malformed, 10,
       "malformed at byte 10: expected end of data, found a NUL byte"},
      {"meminfo_size", "7864320 \n", Errc::malformed, 7,
       "malformed at byte 7: expected a newline, found a blank"},
      {"meminfo_size", "\n", Errc::malformed, 0,
       "malformed at byte 0: expected a digit, found a newline"},
      {"meminfo_size", "00\n", Errc::malformed, 1,
       "malformed at byte 1: number has a leading zero"},
      {"meminfo_size", "18446744073709551616\n", Errc::out_of_range, 0,
       "number out of range at byte 0: more than 18446744073709551615"},
      {"meminfo_spec", "MemTotal:      8388608 KB\n", Errc::malformed, 15,
       "malformed at byte 15: expected a blank, found '8'"},
      {"meminfo_spec", "MemTotal:        8388608 KB\n", Errc::malformed, 16,
       "malformed at byte 16: expected a digit, found a blank"},
      {"meminfo_spec", "MemTotal:\t8388608 KB\n", Errc::malformed, 9,
       "malformed at byte 9: expected a blank, found byte 0x09"},
      {"meminfo_spec", "MemTotal:       8388608 kB\n", Errc::malformed, 24,
       "malformed at byte 24: expected 'K', found 'k'"},
      {"meminfo_spec", "MemTotal:       8388608\n", Errc::malformed, 23,
       "malformed at byte 23: expected a blank, found a newline"},
  };
  for (const Bad& c : cases) {
    const auto result = format(c.entry).parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().code, c.code) << c.text;
    EXPECT_EQ(result.error().byte, c.byte) << c.text;
    // Compared whole, so any change to the wording of a message has to be made here too.
    EXPECT_EQ(result.error().message, c.message);
  }
}

// The four lines come in a fixed order, each with its newline. The usable total stands bare on the
// third, and the marketed total follows seven blanks on the fourth, the padding parse_meminfo_spec
// insists on.
TEST(Parser, ReportLinesAreWhatTheParsersAccept) {
  const Snapshot snapshot{.free = 1,
                          .available = 22,
                          .file_lru = 333,
                          .swap_free = 0,
                          .anon_lru = UINT64_MAX,
                          .usable_total = 7864320,
                          .marketed_total = 8388608};
  EXPECT_EQ(report_lines(snapshot),
            "Fr:1,Av:22,Fc:333\n"
            "Sf:0,As:18446744073709551615\n"
            "7864320\n"
            "MemTotal:       8388608 KB\n");
}

}  // namespace
}  // namespace ramglance
