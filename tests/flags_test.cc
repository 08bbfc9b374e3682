// The flag parser: syntax, values and messages.
#include "flags.h"

#include <gtest/gtest.h>

#include "errors.h"

namespace {

// Callers rely on the order: ParsesArgumentLists reads index 0 as i and index 1 as A. The trailing
// true on A is what makes a negative value an error. The entries are deliberately not in name
// order, so the usage test can tell sorting from plain listing.
std::vector<Flag> testFlags() {
  return {{"i", FlagKind::Bool, "Case insensitive search"},
          {"A", FlagKind::Int, "Return this many lines after", true},
          {"n", FlagKind::Int, "Any number"}};
}

// Each case parses one argument list against a fresh table and checks status, message and how far
// parsing got; the flag values count only when the status is Ok.
TEST(FlagsTest, ParsesArgumentLists) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ParseStatus status;
    std::string message;
    // How many leading arguments were consumed, which is also the index of the first one left:
    // "--i", "--A=4", "x" gives 2. A syntax error leaves the bad argument unconsumed (0), an
    // undefined flag is consumed (1), and a bad separate value is consumed with its flag ("-A",
    // "08" gives 2).
    size_t rest;
    // Expected values of the flags i and A after an Ok parse; in Help and Error cases they are
    // mere fillers.
    bool i;
    int64_t a;
  };
  // Near pairs pin down the stopping rules: "--" is consumed and gives 1, while "-" and "" stay in
  // place and give 0. Messages name a flag with one dash even when it was given with two, as with
  // --xy=1.
  const Case kCases[] = {
      {"no arguments", {}, ParseStatus::Ok, "", 0, false, 0},
      {"one dash", {"-i", "x"}, ParseStatus::Ok, "", 1, true, 0},
      {"two dashes", {"--i", "--A=4", "x"}, ParseStatus::Ok, "", 2, true, 4},
      {"value as next argument",
       {"-A", "3", "x"},
       ParseStatus::Ok,
       "",
       2,
       false,
       3},
      {"last value wins",
       {"-A=1", "-A=2", "-i=false"},
       ParseStatus::Ok,
       "",
       3,
       false,
       2},
      {"boolean never takes the next argument",
       {"-i", "false"},
       ParseStatus::Ok,
       "",
       1,
       true,
       0},
      {"boolean words",
       {"-i=T", "-i=False", "-i=TRUE"},
       ParseStatus::Ok,
       "",
       3,
       true,
       0},
      {"stops at empty argument", {"", "-i"}, ParseStatus::Ok, "", 0, false, 0},
      {"stops at lone dash", {"-", "-i"}, ParseStatus::Ok, "", 0, false, 0},
      {"stops at first term", {"x", "-i"}, ParseStatus::Ok, "", 0, false, 0},
      {"double dash consumed", {"--", "-i"}, ParseStatus::Ok, "", 1, false, 0},
      {"help", {"-h"}, ParseStatus::Help, "", 1, false, 0},
      {"help with value",
       {"--help=x", "-bogus"},
       ParseStatus::Help,
       "",
       1,
       false,
       0},
      {"undefined",
       {"-x"},
       ParseStatus::Error,
       "flag provided but not defined: -x",
       1,
       false,
       0},
      {"undefined drops value",
       {"--xy=1"},
       ParseStatus::Error,
       "flag provided but not defined: -xy",
       1,
       false,
       0},
      {"no clustering",
       {"-il"},
       ParseStatus::Error,
       "flag provided but not defined: -il",
       1,
       false,
       0},
      {"no attached value",
       {"-A3"},
       ParseStatus::Error,
       "flag provided but not defined: -A3",
       1,
       false,
       0},
      {"three dashes",
       {"---i"},
       ParseStatus::Error,
       "bad flag syntax: ---i",
       0,
       false,
       0},
      {"empty name",
       {"-=1"},
       ParseStatus::Error,
       "bad flag syntax: -=1",
       0,
       false,
       0},
      {"integer without value",
       {"-A"},
       ParseStatus::Error,
       "flag needs an argument: -A",
       1,
       false,
       0},
      {"empty integer",
       {"-A="},
       ParseStatus::Error,
       "invalid value \"\" for flag -A: not a number",
       1,
       false,
       0},
      {"value after first equals",
       {"-A=3=4"},
       ParseStatus::Error,
       "invalid value \"3=4\" for flag -A: not a number",
       1,
       false,
       0},
      {"octal digit",
       {"-A", "08"},
       ParseStatus::Error,
       "invalid value \"08\" for flag -A: not a number",
       2,
       false,
       0},
      {"out of range",
       {"-A=9223372036854775808"},
       ParseStatus::Error,
       "invalid value \"9223372036854775808\" for flag -A: value out of range",
       1,
       false,
       0},
      {"negative count",
       {"-A", "-3"},
       ParseStatus::Error,
       "invalid value \"-3\" for flag -A: must not be negative",
       2,
       false,
       0},
      {"bad boolean",
       {"-i="},
       ParseStatus::Error,
       "invalid boolean value \"\" for -i: not a boolean word (true or false)",
       1,
       false,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // parseFlags writes into the table, so it is rebuilt for each case; otherwise the 2 left in A
    // by "last value wins" would break the next case, which expects 0.
    std::vector<Flag> flags = testFlags();
    ParseResult r = parseFlags(flags, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.rest, c.rest);
    if (c.status == ParseStatus::Ok) {
      EXPECT_EQ(flags[0].boolValue, c.i);
      EXPECT_EQ(flags[1].intValue, c.a);
    }
  }
}

// A leading 0 means octal and 0x hexadecimal, after an optional sign, so "-010" is -8. The limits
// are uneven: a magnitude of 2^63 is accepted only with a minus sign, so "0x8000000000000000"
// fails while "-9223372036854775808" gives INT64_MIN.
TEST(FlagsTest, ParsesIntegers) {
  struct Case {
    const char* in;
    bool ok;
    int64_t value;
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"17", true, 17},
      {"+17", true, 17},
      {"-17", true, -17},
      {"010", true, 8},
      {"-010", true, -8},
      {"0x1F", true, 31},
      {"0XfF", true, 255},
      {"-0x10", true, -16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"0x8000000000000000", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"1_000", false, 0},
      {"0b1", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    int64_t v = 0;
    const char* why = nullptr;
    EXPECT_EQ(parseInt64(c.in, &v, &why), c.ok);
    // After a failure neither v nor the reason in why is compared.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Valid UTF-8 passes through unchanged, while a stray byte such as 0xff becomes the four
// characters \xff. The raw literals hold their backslashes as they stand; the last one is an
// ordinary literal because it needs real bytes beside an escaped one.
TEST(FlagsTest, QuotesLikeGo) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\t\n\x01\x7f"), R"("\t\n\x01\x7f")");
  EXPECT_EQ(quote("\xc3\xa9\xff"), "\"\xc3\xa9\\xff\"");
}

// The table goes in as i, A, n and must come out as A, i, n. An integer flag shows its type and
// puts its description on the next line; the boolean keeps it on the same line after a tab.
TEST(FlagsTest, UsageListsFlagsSortedByName) {
  EXPECT_EQ(usageText(testFlags(), "prog"),
            "Usage of prog:\n"
            "  -A int\n"
            "    \tReturn this many lines after\n"
            "  -i\tCase insensitive search\n"
            "  -n int\n"
            "    \tAny number\n");
}

}  // namespace
