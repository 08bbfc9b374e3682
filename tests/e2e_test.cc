// End to end: the built binary, its exact stdout, stderr and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "search.h"
#include "settings.h"
#include "testutil.h"

namespace {

// Usage errors must print this text on stderr after their one-line message, and help prints it
// alone, so the cases below append it to the message they expect.
const std::string kUsage = wevUsage("wev");

void expectRun(const RunResult& r, const std::string& out,
               const std::string& err, int status) {
  // EXPECT, not ASSERT, so one wrong stream doesn't hide the other or the status. The raw text is
  // streamed as well, which helps when the mismatch sits in colour codes or line ends.
  EXPECT_EQ(r.out, out) << "stdout was:\n" << r.out;
  EXPECT_EQ(r.err, err) << "stderr was:\n" << r.err;
  EXPECT_EQ(r.status, status);
}

RunResult piped(const std::vector<std::string>& args, const std::string& in) {
  return runWev(args, {.input = in});
}

TEST(StdinTest, CommandLineOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Having no term is reported on stdout with status 1, while help and flag errors go to stderr
  // with status 2.
  const std::string missing =
      "wev [flags] <search> [directory='./']\nMissing Search Term\n";
  // Flags end at the first argument that is neither a flag nor a flag's value. In {"-A", "3"} the
  // 3 is taken as the count, so no term is left. In {"x", "-A"} the term x ends the flags, and -A
  // becomes the directory, which has no effect when input is piped. In the expected text of a hit,
  // the first "\n" ends the row and the second ends the whole report.
  const Case kCases[] = {
      {"no arguments", {}, missing, "", 1},
      {"count value alone", {"-A", "3"}, missing, "", 1},
      {"help", {"-h", "x"}, "", kUsage, 2},
      {"long help with value", {"--help=1"}, "", kUsage, 2},
      {"undefined flag",
       {"-q", "x"},
       "",
       "flag provided but not defined: -q\n" + kUsage,
       2},
      {"bad syntax", {"---A=1"}, "", "bad flag syntax: ---A=1\n" + kUsage, 2},
      {"flag after the term is not parsed",
       {"x", "-A"},
       num(1, ':') + hl("x") + "\n\n",
       "",
       0},
      {"integer flag last",
       {"-B"},
       "",
       "flag needs an argument: -B\n" + kUsage,
       2},
      {"invalid number",
       {"-A=x1", "x"},
       "",
       "invalid value \"x1\" for flag -A: not a number\n" + kUsage,
       2},
      {"negative count",
       {"-A", "-3", "x"},
       "",
       "invalid value \"-3\" for flag -A: must not be negative\n" + kUsage,
       2},
      {"bad boolean",
       {"-l=2", "x"},
       "",
       "invalid boolean value \"2\" for -l: not a boolean word (true or "
       "false)\n" +
           kUsage,
       2},
      {"invalid pattern",
       {"a("},
       "",
       "invalid search pattern \"(a()\": missing ): (a()\n",
       2},
      {"invalid UTF-8 in the term",
       {"\xff"},
       "",
       "invalid search pattern \"(\\xff)\": invalid UTF-8\n",
       2},
      {"help after the term is dropped",
       {"x", "-h"},
       num(1, ':') + hl("x") + "\n\n",
       "",
       0},
      {"directory argument ignored",
       {"x", "/nonexistent"},
       num(1, ':') + hl("x") + "\n\n",
       "",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRun(piped(c.args, "x\n"), c.out, c.err, c.status);
  }
}

TEST(StdinTest, PrintsTheReportAsOneBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in, out;
  };
  const Case kCases[] = {
      {"walk-through",
       {"-B", "1", "needle"},
       "a\nneedle\nb\n",
       num(1, '-') + "a\n" + num(2, ':') + hl("needle") + "\n--\n\n"},
      {"no match prints nothing", {"zzz"}, "a\nb\n", ""},
      {"inverse clears context",
       {"-v", "-A=2", "-B=2", "a"},
       "a\nb\na\nc\n",
       num(2, ':') + "b\n" + num(4, ':') + "c\n\n"},
      {"-l has no effect",
       {"-l", "b"},
       "a\nb\n",
       num(2, ':') + hl("b") + "\n\n"},
      {"empty term matches every line",
       {""},
       "a\n\n",
       num(1, ':') + hl("") + "a" + hl("") + "\n" + num(2, ':') + hl("") +
           "\n\n"},
      {"case folding",
       {"-i", "STRASSE"},
       "strasse\n",
       num(1, ':') + hl("strasse") + "\n\n"},
      {"KELVIN SIGN folds to k",
       {"-i", "k"},
       "\xe2\x84\xaa\n",
       num(1, ':') + hl("\xe2\x84\xaa") + "\n\n"},
      {"CRLF input", {"b$"}, "a\r\nb\r\n", num(2, ':') + hl("b") + "\n\n"},
      {"invalid UTF-8 copied byte for byte",
       {"a.c"},
       "\xfe\n-a\xff"
       "c-\n",
       num(2, ':') + "-" +
           hl("a\xff"
              "c") +
           "-\n\n"},
      {"a negated \\s holds VT, as RE2 reads it",
       {"[^\\s]"},
       "a\vb\n\v\n",
       num(1, ':') + hl("a") + hl("\v") + hl("b") + "\n" + num(2, ':') +
           hl("\v") + "\n\n"},
      {"-v and a negated \\s",
       {"-v", "[^\\s]"},
       "a\vb\n\v\n \n",
       num(3, ':') + " \n\n"},
      {"a brace that starts no count is text, as RE2 reads it",
       {"a{01}b"},
       "a{01}b\nab\n",
       num(1, ':') + hl("a{01}b") + "\n\n"},
      {"a range ending at DEL holds every letter",
       {"[a-\\x7f]"},
       "xyz\nbcd\n---\na\n",
       num(1, ':') + hl("x") + hl("y") + hl("z") + "\n" + num(2, ':') +
           hl("b") + hl("c") + hl("d") + "\n" + num(4, ':') + hl("a") + "\n\n"},
      {"a negated class beside a folded part",
       {"[^a](?i)k"},
       "Ak\nak\n",
       num(1, ':') + hl("Ak") + "\n\n"},
      {"U+FFFD matches a stray byte",
       {"\xef\xbf\xbd"},
       "a\xff"
       "b\n",
       num(1, ':') + "a" + hl("\xff") + "b\n\n"},
      {"65535-byte line",
       {"y$"},
       std::string(65534, 'x') + "y\n",
       num(1, ':') + std::string(65534, 'x') + hl("y") + "\n\n"},
      {"65536-byte line",
       {"x"},
       "x\n" + std::string(65536, 'x') + "\n",
       "read /dev/stdin: line too long\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One stderr and status serve all the cases: finding nothing, and even an overlong line, still
    // leaves stderr empty and the status 0.
    expectRun(piped(c.args, c.in), c.out, "", 0);
  }
}

TEST(StdinTest, ReadErrorOnStandardInput) {
  // A directory as standard input: fstat says directory, so stdin mode runs
  // and the read fails.
  TempTree t;
  RunOptions opt;
  opt.inputFile = t.Path();
  // The read error is part of the report on stdout, so stderr stays empty and the status is 0.
  expectRun(runWev({"x"}, opt), "read /dev/stdin: is a directory\n", "", 0);
}

// A pipe that another program made non-blocking: a read that would block
// waits for the writer, as a blocking one would, and loses nothing.
TEST(StdinTest, NonBlockingPipeWaitsForItsWriter) {
  // O_NONBLOCK belongs to the open pipe end, not to a process, so the flag is still set when the
  // read end becomes the program's standard input.
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  std::thread writer([fd = p[1]] {
    // The pauses leave the pipe empty between parts, so the reader meets a read that would block.
    // The parts are small enough to fit the pipe whole, so each write is complete. The last part
    // ends in "c" without a newline: an unfinished final line that must not disturb the report.
    for (const char* part : {"a\nneedle one\n", "b\n", "needle two\nc"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_EQ(write(fd, part, std::strlen(part)),
                static_cast<ssize_t>(std::strlen(part)));
    }
    // Closing the write end is what gives the reader its end of input.
    close(fd);
  });
  RunOptions opt;
  opt.inputFd = p[0];
  RunResult r = runWev({"-B", "1", "needle"}, opt);
  // The join comes before the read end is closed: while p[0] is open, a late write can't fail for
  // lack of a reader, even if the program has already exited.
  writer.join();
  close(p[0]);
  expectRun(r,
            num(1, '-') + "a\n" + num(2, ':') + hl("needle") + " one\n--\n" +
                num(3, '-') + "b\n" + num(4, ':') + hl("needle") +
                " two\n--\n\n",
            "", 0);
}

// Large input is searched in pieces by several threads, from a pipe or a
// mapped file; the result must be the serial report, windows across piece
// boundaries included.
TEST(StdinTest, LargeInputMatchesTheSerialReport) {
  std::string big;
  // Just over the 8 MiB from which input is cut into pieces.
  for (int i = 0; big.size() < (9u << 20); ++i) {
    big += i % 97 == 0 ? "a needle here\n"
                       : "filler line " + std::to_string(i) + "\n";
  }
  TempTree t;
  t.File("big", big);
  struct Case {
    std::vector<std::string> args;
    int64_t before, after;
    bool inverse;
  };
  // The search inside the test doesn't parse args, so before, after and inverse must repeat by
  // hand what the flags say. The term must come last, because args.back() is compiled as the
  // pattern.
  const Case kCases[] = {{{"-B=2", "-A=3", "needle"}, 2, 3, false},
                         {{"-v", "needle"}, 0, 0, true}};
  for (const Case& c : kCases) {
    SettingsScope scope;
    before = c.before;
    after = c.after;
    inverse = c.inverse;
    Matcher m;
    std::string err;
    ASSERT_TRUE(compileMatcher(buildPattern(c.args.back()), &m, &err));
    int fd = open(t.At("big").c_str(), O_RDONLY);
    ReadBuffer buf;
    Sink out(nullptr, nullptr);
    searchFile(fd, "big", m, buf, &out);
    close(fd);
    // An empty serial report would make the two comparisons below prove nothing.
    ASSERT_FALSE(out.text.empty());
    // searchFile leaves out the empty line that ends the program's report, so it is added here.
    std::string expected = out.text + "\n";
    RunResult piped = runWev(c.args, {.input = big});
    // Comparing with == and printing only the sizes keeps a failure from dumping megabytes of
    // text.
    EXPECT_TRUE(piped.out == expected)
        << "pipe: " << piped.out.size() << " bytes, expected "
        << expected.size();
    RunResult mapped = runWev(c.args, {.inputFile = t.At("big")});
    EXPECT_TRUE(mapped.out == expected)
        << "file: " << mapped.out.size() << " bytes, expected "
        << expected.size();
  }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own tree.
// run() starts the program inside that tree, which makes the names in the reports relative to it.
class DirTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return runWev(args, {.cwd = t.Path()});
  }
  TempTree t;
};

// Files are created out of order, so the sorted output can't come from creation order. bad.txt is
// left out although its first line matches, because a later line holds a byte that isn't UTF-8.
// .git is skipped but .github is not. The link is not followed, or a.txt would show twice, and the
// FIFO has no writer, so a plain blocking open of it would hang.
TEST_F(DirTest, PrintsEachFileInListOrder) {
  t.File("b/c.txt", "needle\n");
  t.File("a.txt", "x\nneedle y\n");
  t.File("d.txt", "nothing\n");
  t.File(".env", "needle\n");
  t.File("bad.txt", "needle\n\xff\n");
  t.File(".git/config", "needle\n");
  t.File(".github/w.yml", "needle\n");
  t.Link("link.txt", "a.txt");
  t.Fifo("pipe");
  expectRun(run({"needle"}),
            name(".env") + num(1, ':') + hl("needle") + "\n\n" +
                name(".github/w.yml") + num(1, ':') + hl("needle") + "\n\n" +
                name("a.txt") + num(2, ':') + hl("needle") + " y\n\n" +
                name("b/c.txt") + num(1, ':') + hl("needle") + "\n\n",
            "", 0);
}

TEST_F(DirTest, FileNameAndInverseRows) {
  t.File("all.txt", "x\nx\n");
  t.File("some.txt", "x\ny\n");
  t.File("none.txt", "y\n");
  t.File("empty.txt", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case kCases[] = {
      {"-l lists files with a match",
       {"-l", "x"},
       name("all.txt") + name("some.txt")},
      {"-l -v lists files without a match",
       {"-l", "-v", "x"},
       name("empty.txt") + name("none.txt")},
      {"-v prints non-matching lines",
       {"-v", "x"},
       name("none.txt") + num(1, ':') + "y\n\n" + name("some.txt") +
           num(2, ':') + "y\n\n"},
      {"context in directory mode",
       {"-A=1", "x", "."},
       name("all.txt") + num(1, ':') + hl("x") + "\n" + num(2, '+') +
           "x\n--\n" + num(2, ':') + hl("x") + "\n--\n\n" + name("some.txt") +
           num(1, ':') + hl("x") + "\n" + num(2, '+') + "y\n--\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRun(run(c.args), c.out, "", 0);
  }
}

// The term sits inside "(...)": a leading "?" makes that group a
// non-capturing, flag or named group, which the literal shortcuts once read
// as a quantifier followed by required text, skipping every line.
TEST_F(DirTest, TermsThatBeginWithAQuestionMark) {
  struct Case {
    const char* term;
    std::string in, out;
  };
  // The term ?:x becomes (?:x), and ?i:X finds a small x. In the last case the lazy -{1,}? takes
  // one dash and the class takes the other, so "--" is one highlighted match.
  const Case kCases[] = {
      {"?:x", "axb\n", num(1, ':') + "a" + hl("x") + "b\n"},
      {"?i:X", "axb\n", num(1, ':') + "a" + hl("x") + "b\n"},
      {"?P<n>x", "axb\n", num(1, ':') + "a" + hl("x") + "b\n"},
      {"?:s", "s\n", num(1, ':') + hl("s") + "\n"},
      {"?:-{1,}?[^c \\d]", "--\n", num(1, ':') + hl("--") + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    expectRun(piped({c.term}, c.in), c.out + "\n", "", 0);
    // f.txt is written anew on each turn, so the directory run searches the same text as the piped
    // run and must give the same rows under the file's name.
    t.File("f.txt", c.in);
    expectRun(run({c.term}), name("f.txt") + c.out + "\n", "", 0);
  }
}

TEST_F(DirTest, DisplayNames) {
  t.File("src/a.txt", "q\n");
  const std::string hit = num(1, ':') + hl("q") + "\n\n";
  // Leading "./" parts, even repeated, and a trailing slash are dropped from the names shown. An
  // absolute path or one through ".." is kept as given.
  expectRun(run({"q", "./src"}), name("src/a.txt") + hit, "", 0);
  expectRun(run({"q", "src/"}), name("src/a.txt") + hit, "", 0);
  expectRun(run({"q", "././src"}), name("src/a.txt") + hit, "", 0);
  expectRun(run({"q", t.Path() + "/src"}), name(t.Path() + "/src/a.txt") + hit,
            "", 0);
  // substr(5) cuts a parent prefix of five characters, such as "/tmp/", leaving the tree's own
  // name. The path then climbs out of the tree and back in, which works only while the tree sits
  // directly in such a parent.
  expectRun(run({"q", "../" + t.Path().substr(5) + "/src"}),
            name("../" + t.Path().substr(5) + "/src/a.txt") + hit, "", 0);
}

TEST_F(DirTest, DirectoryArgumentThatIsNoDirectory) {
  t.File("f.txt", "x\n");
  // A path that exists but is a plain file ends with status 1 and no message; one that can't be
  // found has the same status but a time-stamped message on stderr.
  expectRun(run({"x", "f.txt"}), "", "", 1);
  RunResult r = run({"x", "missing"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskStamps(r.err),
            "<time> stat missing: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  // An empty directory argument is not taken as the default "./": it is looked up as it stands and
  // fails.
  r = run({"x", ""});
  EXPECT_EQ(maskStamps(r.err), "<time> stat : no such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(DirTest, EmptyTreeAndErrors) {
  expectRun(run({"x"}), "", "", 0);
  t.File("a.txt", "x\n" + std::string(70000, 'x') + "\n");
  t.File("b.txt", "x\n");
  expectRun(run({"x"}),
            "read ./a.txt: line too long\n" + name("b.txt") + num(1, ':') +
                hl("x") + "\n\n",
            "", 0);
  expectRun(run({"-l", "-v", "x"}), "read ./a.txt: line too long\n", "", 0);
}

// A file that ends in an error prints the error alone under -l and -l -v
// too, wherever the long line falls: in the first read, or after it (past
// the read window, where the file is read on), or in a big file's pieces.
TEST_F(DirTest, ErrorLineAloneUnderNamesOnly) {
  const std::string longLine(70000, 'y');
  for (size_t at :
       {size_t{0}, size_t{100000}, size_t{300000}, size_t{3000000}}) {
    SCOPED_TRACE(at);
    // The match comes first, so the answer for -l is known before the long line is reached. The
    // file must still be read on, or the error would be lost.
    std::string text = "needle\n";
    while (text.size() < at) text += "a line of filler text\n";
    t.File("a.txt", text + longLine + "\n");
    t.File("b.txt", "needle\n");
    for (const char* flag : {"", "-v"}) {
      SCOPED_TRACE(flag);
      std::vector<std::string> args = {"-l"};
      if (*flag) args.push_back(flag);
      args.push_back("needle");
      // b.txt has a match, so -l lists it and -l -v leaves it out; a.txt gives its error line
      // either way.
      std::string b = *flag ? "" : name("b.txt");
      expectRun(run(args), "read ./a.txt: line too long\n" + b, "", 0);
    }
  }
}

TEST_F(DirTest, ManyFilesEachReportedOnceInOrder) {
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%03d.txt", i);
    std::string body;
    // File i has i % 7 + 1 lines, and they hold the needle unless i is a multiple of 3, so 200 of
    // the 300 files must be reported.
    for (int k = 0; k <= i % 7; ++k)
      body += "line " + std::to_string(k) + (i % 3 ? " needle\n" : "\n");
    t.File(std::string("d") + char('a' + i % 5) + "/" + n, body);
  }
  RunResult first = run({"-B=1", "needle"});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.out, "");
  // Repeated runs must give identical bytes, which would show an order that depends on timing.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(run({"-B=1", "needle"}).out, first.out);
  // Names appear once each, in list order.
  std::vector<std::string> names;
  for (size_t pos = 0; (pos = first.out.find(kCyan, pos)) != std::string::npos;
       ++pos) {
    // The 5 skips the colour code. A name such as "da/f000.txt" has 11 characters, so the twelfth
    // is the one that follows it; being the same after each name, it doesn't affect the order or
    // the search for duplicates.
    names.push_back(first.out.substr(pos + 5, 12));
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST_F(DirTest, UnreadableEntriesAreSkippedSilently) {
  // As root, permissions don't bite: run as nobody.
  t.File("ok.txt", "x\n");
  t.File("secret.txt", "x\n");
  t.Mode("secret.txt", 0);
  t.File("closed/a.txt", "x\n");
  t.Mode("closed", 0);
  t.File("noexec/a.txt", "x\n");
  // Mode 0644 on a directory lets its names be listed but not its files opened, a different
  // failure from closed, which can't be listed at all.
  t.Mode("noexec", 0644);
  // Without the right to change user, the program runs as the current one, to whom these modes
  // already apply.
  RunResult r =
      runWev({"x"}, {.cwd = t.Path(), .unprivileged = canDropPrivileges()});
  expectRun(r, name("ok.txt") + num(1, ':') + hl("x") + "\n\n", "", 0);
}

// A top directory that can't be listed searched nothing at all: that is a
// failure, not the empty tree it would look like. Below it, the same is
// silent (above).
TEST_F(DirTest, UnreadableTopDirectoryIsAFailure) {
  if (!canDropPrivileges()) GTEST_SKIP() << "needs root to become nobody";
  t.File("closed/a.txt", "x\n");
  t.Mode("closed", 0);
  RunResult r =
      runWev({"x", "closed"}, {.cwd = t.Path(), .unprivileged = true});
  // Status 2 sets this apart from a directory argument that doesn't exist, which gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskStamps(r.err), "<time> open closed: permission denied\n");
}

// wev's own standard output inside the tree is not searched, so an earlier
// report in it is never printed back; into a pipe, the same file is searched
// like any other (its status is then never asked for).
TEST_F(DirTest, OwnOutputFileIsNotSearched) {
  t.File("a.txt", "needle\n");
  t.File("out", "needle in an old report\n");
  RunOptions opt;
  opt.stdoutFile = t.At("out");
  RunResult r = runWev({"needle", t.Path()}, opt);
  EXPECT_EQ(r.status, 0);
  // Standard output went to the file, so the report is read back from there, in binary to compare
  // it byte for byte.
  std::ifstream in(t.At("out"), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, name(t.At("a.txt")) + num(1, ':') + hl("needle") + "\n\n");
  // The first run replaced the old text, so it is put back. This time the report goes elsewhere
  // and the file must be searched, which shows that being the output, not being called "out", is
  // what excludes it.
  t.File("out", "needle in an old report\n");
  expectRun(runWev({"needle", t.Path()}),
            name(t.At("a.txt")) + num(1, ':') + hl("needle") + "\n\n" +
                name(t.At("out")) + num(1, ':') + hl("needle") +
                " in an old report\n\n",
            "", 0);
}

TEST(DirModeTest, ClosedStdinSelectsDirectoryMode) {
  TempTree t;
  t.File("a.txt", "x\n");
  RunOptions opt;
  opt.cwd = t.Path();
  // With no standard input at all, the file name in front of the hit proves that the tree was
  // searched, since reports on standard input carry no name.
  opt.stdinClosed = true;
  expectRun(runWev({"x"}, opt), name("a.txt") + num(1, ':') + hl("x") + "\n\n",
            "", 0);
}

}  // namespace
