// Reading wev's command line: settings, term, directory and early exits.
#include "args.h"

#include <gtest/gtest.h>

#include "matcher.h"
#include "settings.h"
#include "testutil.h"

namespace {

// Runs argument lists through readCommandLine and checks both places its results land: the
// returned CommandLine holds status, term, directory and messages, while flag values go into
// global settings such as before and inverse. Those settings are what buildPattern reads
// afterwards, so the last test sets one directly and compares the patterns. Each table starts its
// argument lists with the program name, as argv does.
TEST(ArgsTest, FillsSettingsTermAndDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string term, dir;
    int64_t before, after;
    bool insensitive, inverse, fileNameOnly;
  };
  // Values are positional: before precedes after, so "-A 3" gives 0, 3. The 3 is taken as the
  // flag's value, leaving foo as the term, whereas -i takes none and "false" becomes the term.
  const Case kCases[] = {
      {"term only", {"wev", "foo"}, "foo", ".", 0, 0, false, false, false},
      {"separate count value is no term",
       {"wev", "-A", "3", "foo"},
       "foo",
       ".",
       0,
       3,
       false,
       false,
       false},
      {"walk-through",
       {"wev", "-B", "1", "needle", "src"},
       "needle",
       "src",
       1,
       0,
       false,
       false,
       false},
      {"flags after the term are dropped",
       {"wev", "foo", "-i", "dir"},
       "foo",
       "dir",
       0,
       0,
       false,
       false,
       false},
      {"boolean does not take a value",
       {"wev", "-i", "false"},
       "false",
       ".",
       0,
       0,
       true,
       false,
       false},
      {"inverse clears context",
       {"wev", "-v", "-A=2", "-B=2", "-l", "x"},
       "x",
       ".",
       0,
       0,
       false,
       true,
       true},
      {"empty term", {"wev", ""}, "", ".", 0, 0, false, false, false},
      {"dash arguments after -- dropped",
       {"wev", "--", "-x", "t"},
       "t",
       ".",
       0,
       0,
       false,
       false,
       false},
      {"trailing slashes removed",
       {"wev", "t", "src///"},
       "t",
       "src",
       0,
       0,
       false,
       false,
       false},
      {"root stays root",
       {"wev", "t", "///"},
       "t",
       "/",
       0,
       0,
       false,
       false,
       false},
      {"third positional ignored",
       {"wev", "t", "d", "e"},
       "t",
       "d",
       0,
       0,
       false,
       false,
       false},
  };
  // Settings are not reset between rows. The row with -i leaves insensitive true and the next
  // expects false, so readCommandLine must start from defaults on every call.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = readCommandLine(c.argv);
    // -1 means the search may go ahead; early exits give 1 or 2.
    EXPECT_EQ(cl.status, -1);
    EXPECT_EQ(cl.term, c.term);
    EXPECT_EQ(cl.dir, c.dir);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(insensitive, c.insensitive);
    EXPECT_EQ(inverse, c.inverse);
    EXPECT_EQ(fileNameOnly, c.fileNameOnly);
  }
}

TEST(ArgsTest, EndsEarlyWithMessages) {
  // The usage text depends on the program name, so it is built with the rows' own "./w".
  const std::string usage = wevUsage("./w");
  const std::vector<std::string> missing = {
      "wev [flags] <search> [directory='./']\n", "Missing Search Term\n"};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  // A missing term gives status 1 with lines in out; help and flag errors give status 2 with text
  // in err. Although -v clears context, a negative -B is still refused.
  const Case kCases[] = {
      {"no arguments", {"./w"}, 1, missing, ""},
      {"only flags", {"./w", "-i", "-A", "3"}, 1, missing, ""},
      {"only dash arguments", {"./w", "--", "-x"}, 1, missing, ""},
      {"help", {"./w", "-h", "term"}, 2, {}, usage},
      {"flag error wins over missing term",
       {"./w", "-q"},
       2,
       {},
       "flag provided but not defined: -q\n" + usage},
      {"negative count with -v",
       {"./w", "-v", "-B=-1", "x"},
       2,
       {},
       "invalid value \"-1\" for flag -B: must not be negative\n" + usage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = readCommandLine(c.argv);
    EXPECT_EQ(cl.status, c.status);
    EXPECT_EQ(cl.out, c.out);
    EXPECT_EQ(cl.err, c.err);
  }
}

TEST(ArgsTest, BuildsPattern) {
  SettingsScope scope;
  insensitive = false;
  EXPECT_EQ(buildPattern("abc"), "(abc)");
  // The same term now gains the (?i) prefix, so the setting is read at each call.
  insensitive = true;
  EXPECT_EQ(buildPattern("abc"), "(?i)(abc)");
}

}  // namespace
