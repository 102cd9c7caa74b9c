/*
 * Holds the command-line parser to the rules of Go's flag package: accepted spellings, error
 * texts, the point where parsing stops, integer syntax, quoting and the listing. The parsing tests
 * work mainly through ParseArgs, which applies the four definitions of Defs. They read values by
 * position, since values and given follow the order of the definitions. ParseInteger, Quote and
 * Listing are also tested on their own.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dz::cli::flags {
namespace {

// A small set of one flag of each kind, with a non-zero default for the integer.
std::vector<Definition> Defs() {
  // The order matters: tests read debug at index 0, hot-cache at 1, name at 2 and help at 3.
  return {
      {"debug", Kind::Switch, "Verbose mode", {}},
      {"hot-cache", Kind::Integer, "Cache size", {false, 50000, ""}},
      {"name", Kind::Text, "A name", {}},
      {"help", Kind::Switch, "Show help", {}},
  };
}

Parsed ParseArgs(std::vector<std::string> args) { return Parse(Defs(), args); }

TEST(FlagsParse, AcceptsBothDashFormsAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    int64_t hot;
    std::string name;
  };
  // Rows without -hot-cache expect 50000, so defaults are already in values after parsing.
  // "-name=a=b" is split at the first equals sign only, which leaves "a=b" as the value.
  const Case cases[] = {
      {{}, false, 50000, ""},
      {{"-debug"}, true, 50000, ""},
      {{"--debug"}, true, 50000, ""},
      {{"-hot-cache", "7"}, false, 7, ""},
      {{"--hot-cache=8"}, false, 8, ""},
      {{"-name=a=b"}, false, 50000, "a=b"},
      {{"-name", "-debug"}, false, 50000, "-debug"},  // a value option takes the next argument as is
      {{"-name="}, false, 50000, ""},
      {{"-hot-cache", "1", "-hot-cache", "2"}, false, 2, ""},  // the last one wins
      {{"-debug=true"}, true, 50000, ""},
      {{"-debug", "-debug=false"}, false, 50000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseArgs(c.args);
    // Stops here on a failed parse, so the values are compared only when there is a complete
    // result.
    ASSERT_EQ(p.outcome, Outcome::Parsed) << p.error;
    EXPECT_EQ(p.values[0].on, c.debug);
    EXPECT_EQ(p.values[1].number, c.hot);
    EXPECT_EQ(p.values[2].text, c.name);
  }
}

TEST(FlagsParse, SwitchAcceptsGoBooleanSpellingsAfterEquals) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    Parsed p = ParseArgs({std::string("-debug=") + yes});
    ASSERT_EQ(p.outcome, Outcome::Parsed) << yes;
    EXPECT_TRUE(p.values[0].on) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The plain -debug first turns the switch on, so an off result proves that the second argument
    // was applied and is not just the default.
    Parsed p = ParseArgs({"-debug", std::string("-debug=") + no});
    ASSERT_EQ(p.outcome, Outcome::Parsed) << no;
    EXPECT_FALSE(p.values[0].on) << no;
  }
}

TEST(FlagsParse, SwitchDoesNotTakeTheNextArgument) {
  // A switch takes a value only after an equals sign. Here "false" is the first non-option, so
  // parsing ends there and -name stays unread in rest.
  Parsed p = ParseArgs({"-debug", "false", "-name", "x"});
  ASSERT_EQ(p.outcome, Outcome::Parsed);
  EXPECT_TRUE(p.values[0].on);
  EXPECT_EQ(p.values[2].text, "");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false", "-name", "x"}));
}

TEST(FlagsParse, StopsAtFirstNonOptionAndAfterDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string name;
  };
  // A lone "-" counts as a non-option and stays in rest. The first "--" is dropped, but a second
  // one is kept as an ordinary argument. In the last row name stays "v", because "-name w" comes
  // after "plain" and is not parsed.
  const Case cases[] = {
      {{"add", "-debug"}, {"add", "-debug"}, ""},
      {{"-debug", "-", "-name", "x"}, {"-", "-name", "x"}, ""},
      {{"-debug", "--", "-name", "x"}, {"-name", "x"}, ""},
      {{"--", "--"}, {"--"}, ""},
      {{"-name", "v", "plain", "-name", "w"}, {"plain", "-name", "w"}, "v"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_EQ(p.outcome, Outcome::Parsed) << p.error;
    EXPECT_EQ(p.rest, c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.values[2].text, c.name);
  }
}

TEST(FlagsParse, ReportsErrorsWithGoMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An unknown option is reported with one dash even when typed with two, while a syntax error
  // repeats the argument as typed. "-hot-cache" at the end lacks a value, whereas "-hot-cache="
  // has an empty one and fails as a number. The newline in the last row comes out escaped, which
  // keeps the message on one line.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"-debug", "-name"}, "flag needs an argument: -name"},
      {{"-hot-cache"}, "flag needs an argument: -hot-cache"},
      {{"-hot-cache", "abc"}, "invalid value \"abc\" for flag -hot-cache: parse error"},
      {{"-hot-cache="}, "invalid value \"\" for flag -hot-cache: parse error"},
      {{"-hot-cache=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -hot-cache: value out of range"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-name", "a", "-hot-cache", "1\n"}, "invalid value \"1\\n\" for flag -hot-cache: parse error"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, Outcome::Failed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(FlagsParse, UndefinedHelpFlagAsksForHelp) {
  // An undefined -h is a request for help and not an "undefined flag" error, even after other
  // options.
  EXPECT_EQ(ParseArgs({"-debug", "-h"}).outcome, Outcome::Help);
  EXPECT_EQ(ParseArgs({"--h"}).outcome, Outcome::Help);
  // A defined -help is an ordinary switch.
  Parsed p = ParseArgs({"-help"});
  ASSERT_EQ(p.outcome, Outcome::Parsed);
  EXPECT_TRUE(p.values[3].on);
  // Without a definition, -help asks for help too.
  std::vector<Definition> none;
  std::vector<std::string> args{"-help"};
  EXPECT_EQ(Parse(none, args).outcome, Outcome::Help);
}

TEST(FlagsParse, RecordsWhichFlagsWereGiven) {
  // The value equals the default, so only given can tell that the option was on the command line.
  Parsed p = ParseArgs({"-hot-cache", "50000"});
  EXPECT_EQ(p.given, (std::vector<bool>{false, true, false, false}));
}

TEST(FlagsParseInteger, FollowsGoBaseZeroRules) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // The prefix selects the base: 0x1F is 16 + 15 = 31, while 0o17 and 017 are both 8 + 7 = 15. An
  // underscore may follow the prefix or stand between digits, so 0_7 is octal 7.
  const Case good[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0x_1F", 31},
      {"1_000", 1000},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : good) {
    auto r = ParseInteger(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // "08" fails because the leading zero selects octal, which has no digit 8; "0b2" fails in the
  // same way. Underscores are refused at the start, at the end and when doubled, and blanks are
  // not trimmed.
  const char* syntax[] = {"",   "+",  "-",  "abc", "12a",  "08",  "0x",  "0b2",
                          " 1", "1 ", "_1", "1_",  "1__0", "0x_", "1.5", "--1"};
  for (const char* text : syntax) {
    auto r = ParseInteger(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text, "parse error") << text;
  }
  // The first two lie one past each end of the 64-bit range. The last ends in "x" but still counts
  // as out of range, because the overflow is met before the bad character.
  const char* range[] = {"9223372036854775808", "-9223372036854775809", "0x8000000000000000",
                         "18446744073709551616", "99999999999999999999999x"};
  for (const char* text : range) {
    auto r = ParseInteger(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text, "value out of range") << text;
  }
}

TEST(FlagsQuote, EscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Tab and newline have short escapes; other control bytes are written as \x and two hex digits.
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // printable UTF-8 stays
  // The byte 0xff can't occur in UTF-8, so it is shown as a byte. The pair below decodes to
  // U+00A0, which is valid but not printable, so it is shown by its code point.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");               // an invalid byte
  EXPECT_EQ(Quote("\xc2\xa0"), "\"\\u00a0\"");         // no-break space
}

TEST(FlagsListing, SortsByNameAndShowsKindsAndNonZeroDefaults) {
  std::vector<Definition> defs = Defs();
  // Adds a text option with a default, to show that text defaults are quoted in the listing and
  // numbers are not.
  defs.push_back({"zone", Kind::Text, "A zone", {false, 0, "a b"}});
  // help moves ahead of hot-cache, though it is defined later. Switches get no type word, and
  // defaults that are empty, zero or off are left out.
  EXPECT_EQ(Listing(defs),
            "  -debug\n    \tVerbose mode\n"
            "  -help\n    \tShow help\n"
            "  -hot-cache int\n    \tCache size (default 50000)\n"
            "  -name string\n    \tA name\n"
            "  -zone string\n    \tA zone (default \"a b\")\n");
}

}  // namespace
}  // namespace dz::cli::flags
