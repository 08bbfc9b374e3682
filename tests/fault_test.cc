// Faults on real files, pipes and trees: each ends with a clear, exact
// outcome, never a crash, a hang or unbounded memory.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <random>

#include "held_report.h"
#include "matcher.h"
#include "search.h"
#include "stream.h"
#include "testutil.h"

namespace {

RunResult inTree(const TempTree& t, std::vector<std::string> args,
                 RunOptions opt = {}) {
  opt.cwd = t.Path();
  return runWev(args, opt);
}

void manyMatchingFiles(TempTree& t, int files, int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i)
    body += "a needle in line " + std::to_string(i) + "\n";
  for (int i = 0; i < files; ++i)
    t.File("d/f" + std::to_string(1000 + i), body);
}

TEST(FaultTest, ReaderClosesThePipeEarly) {
  TempTree t;
  manyMatchingFiles(t, 200, 2000);  // some 10 MB of output
  RunOptions opt;
  opt.closeOutAfter = 100;
  RunResult r = inTree(t, {"needle"}, opt);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  // Standard input too.
  std::string big;
  for (int i = 0; i < 400000; ++i) big += "needle\n";
  opt = {};
  opt.input = big;
  opt.closeOutAfter = 100;
  r = runWev({"needle"}, opt);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(FaultTest, ClosedStandardOutput) {
  TempTree t;
  manyMatchingFiles(t, 20, 100);
  RunOptions opt;
  opt.stdoutClosed = true;
  RunResult r = inTree(t, {"needle"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(maskStamps(r.err),
            "<time> write /dev/stdout: bad file descriptor\n");
}

TEST(FaultTest, SpecialFilesInTheTree) {
  TempTree t;
  t.File("a.txt", "needle\n");
  t.Fifo("b.fifo");
  int s = t.Socket("c.sock");
  bool device =
      mknod(t.At("d.zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  if (!device) std::printf("not root: no device node in this run\n");
  t.File("e.txt", "needle\n");
  RunResult r = inTree(t, {"needle"});
  close(s);
  const std::string hit = num(1, ':') + hl("needle") + "\n\n";
  EXPECT_EQ(r.out, name("a.txt") + hit + name("e.txt") + hit);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A source of the tree that would block (as /proc/kmsg answers EAGAIN) is a
// failed read of that file, by the whole-file reader and by the chunked one:
// only standard input is waited for. The writer stays open, so waiting would
// never end.
TEST(FaultTest, ASourceThatWouldBlockIsAFailedRead) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  ASSERT_NE(p[0], STDIN_FILENO);
  ASSERT_EQ(write(p[1], "needle\n", 7), 7);  // some, then nothing for ever
  Matcher m = threadMatcher(buildPattern("needle"));
  ReadBuffer buf;
  Sink out(nullptr, nullptr);
  Outcome r = searchFile(p[0], "kmsg", m, buf, &out, -1, true);
  EXPECT_EQ(r.error, "read kmsg: resource temporarily unavailable\n");
  EXPECT_EQ(out.text, "");
  StreamOptions opt;
  opt.name = "kmsg";
  opt.threads = 0;
  Block block({[](std::string&) {}, [](std::string&, HeldReport&) {}});
  Release report(block);
  Outcome s = searchStream(p[0], m, opt, report);
  EXPECT_EQ(s.error, "read kmsg: resource temporarily unavailable\n");
  close(p[0]);
  close(p[1]);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Limits on stack and address space, from the lowest a search can run under:
// the same bytes as without them, or where memory truly runs out one line
// and status 2; never a crash (the sanitizers' own reservations need more
// than these limits allow).
TEST(FaultTest, SmallStackAndAddressSpace) {
  TempTree t;
  std::string text;
  while (text.size() < (3u << 20)) text += "a needle in a line of text\n";
  for (const char* f :
       {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"})
    t.File(f, text);
  std::string nested(100, '(');
  nested += "needle";
  nested.append(100, ')');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pipe;
    rlim_t stack, address;
  };
  const Case kCases[] = {
      {"32 KiB of stack", {"needle", "."}, false, 32 << 10, RLIM_INFINITY},
      {"a deep term, 64 KiB of stack",
       {nested, "."},
       false,
       64 << 10,
       RLIM_INFINITY},
      {"a deep term on a pipe", {nested}, true, 64 << 10, RLIM_INFINITY},
      {"100 MiB of address space",
       {"needle", "."},
       false,
       RLIM_INFINITY,
       100 << 20},
      {"200 MiB", {"needle", "."}, false, RLIM_INFINITY, 200 << 20},
      {"400 MiB", {"needle", "."}, false, RLIM_INFINITY, 400 << 20},
      {"a pipe, 100 MiB",
       {"-B", "1", "needle"},
       true,
       RLIM_INFINITY,
       100 << 20},
      {"too little to search", {"needle", "."}, false, RLIM_INFINITY, 20 << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions opt;
    opt.cwd = t.Path();
    if (c.pipe) opt.input = text + text;
    const RunResult want = runWev(c.args, opt);
    ASSERT_EQ(want.status, 0);
    opt.stackLimit = c.stack;
    opt.addressLimit = c.address;
    RunResult r = runWev(c.args, opt);
    if (r.status == 2 && maskStamps(r.err) == "<time> out of memory\n")
      continue;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want.out)
        << r.out.size() << " bytes, want " << want.out.size() << "; "
        << whereTheyDiffer(r.out, want.out);
  }
}

// Files held whole (just under the size read in pieces) under every address
// limit from too little to enough: the whole report with status 0, or each
// file the memory could not hold said in place of its block and status 2,
// or "out of memory" after a part of the report. A loss never passes for a
// search that ran.
TEST(FaultTest, EveryAddressLimitGivesTheWholeReportOrSaysWhatIsLost) {
  TempTree t;
  std::string text;
  for (int n = 0; text.size() < (2u << 20) - 4096; ++n)
    text += "a line of text " + std::to_string(n) + "\n";
  text += "needle\n";
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back("f" + std::to_string(i));
    t.File(files.back(), text);
  }
  RunOptions opt;
  opt.cwd = t.Path();
  const RunResult want = runWev({"needle", "."}, opt);
  ASSERT_EQ(want.status, 0);
  // Each file's block in the whole report, in order.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < files.size(); ++i) {
    size_t at = want.out.find(name(files[i]));
    size_t next = i + 1 < files.size() ? want.out.find(name(files[i + 1]))
                                       : want.out.size();
    ASSERT_NE(at, std::string::npos);
    blocks.push_back(want.out.substr(at, next - at));
  }
  size_t lost = 0;
  for (int round = 0; round < 3; ++round) {
    for (rlim_t mib = 20; mib <= 80; mib += 4) {
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      opt.addressLimit = mib << 20;
      RunResult r = runWev({"needle", "."}, opt);
      if (r.status == 2 && maskStamps(r.err) == "<time> out of memory\n") {
        EXPECT_EQ(want.out.compare(0, r.out.size(), r.out), 0);
        continue;
      }
      EXPECT_EQ(r.err, "");
      std::string said;
      size_t saidLost = 0;
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string line =
            "read ./" + files[i] + ": cannot allocate memory\n";
        bool isLost = r.out.compare(said.size(), line.size(), line) == 0;
        said += isLost ? line : blocks[i];
        saidLost += isLost;
      }
      EXPECT_TRUE(r.out == said) << r.out.substr(0, 2000);
      EXPECT_EQ(r.status, saidLost > 0 ? 2 : 0);
      lost += saidLost;
    }
  }
  std::printf("files said lost over all limits: %zu\n", lost);
}
#endif

TEST(FaultTest, HugeSparseFileStopsAtTheFirstLongLine) {
  TempTree t;
  t.File("a.txt", "needle\n");
  t.File("sparse", "needle\n");
  ASSERT_EQ(truncate(t.At("sparse").c_str(), off_t{1} << 40), 0);
  RunResult r = inTree(t, {"needle"});
  EXPECT_EQ(r.out, name("a.txt") + num(1, ':') + hl("needle") + "\n\n" +
                       "read ./sparse: line too long\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.maxRssKb, 64 * 1024) << "peak RSS " << r.maxRssKb << " KiB";

  RunOptions opt;
  opt.inputFile = t.At("sparse");
  r = runWev({"needle"}, opt);
  EXPECT_EQ(r.out, "read /dev/stdin: line too long\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.maxRssKb, 64 * 1024) << "peak RSS " << r.maxRssKb << " KiB";
}

// Runs wev needle in dir, at a terminal-less /dev/null, with standard output
// opened on dir/out with `flags`.
void runIntoOutFile(const TempTree& t, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(t.Path().c_str()) != 0) _exit(127);
    int out = open("out", O_WRONLY | O_CREAT | flags, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(in, 0);
    execl(WEV_BINARY, "wev", "needle", nullptr);
    _exit(127);
  }
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

std::string contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FaultTest, OutputIntoTheSearchedTreeOrInput) {
  TempTree t;
  t.File("a.txt", "needle\n");
  t.File("z.txt", "needle\n");
  const std::string report = name("a.txt") + num(1, ':') + hl("needle") +
                             "\n\n" + name("z.txt") + num(1, ':') +
                             hl("needle") + "\n\n";
  // wev needle > out, and again with >> out: the file that is wev's own
  // output is never searched, so its earlier report is not printed back.
  runIntoOutFile(t, O_TRUNC);
  EXPECT_EQ(contents(t.At("out")), report);
  runIntoOutFile(t, O_APPEND);
  EXPECT_EQ(contents(t.At("out")), report + report);

  // wev 0 < f >> f: standard input is read to its end before any output.
  t.File("f", "0\n1\n");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(t.At("f").c_str(), O_RDONLY);
    int out = open(t.At("f").c_str(), O_WRONLY | O_APPEND);
    dup2(in, 0);
    dup2(out, 1);
    execl(WEV_BINARY, "wev", "0", nullptr);
    _exit(127);
  }
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(contents(t.At("f")), "0\n1\n" + num(1, ':') + hl("0") + "\n\n");
}

TEST(FaultTest, DeepTree) {
  TempTree t;
  std::string rel;
  for (int i = 0; i < 2000; ++i) rel += i ? "/a" : "a";
  // Build it level by level: one mkdir per level from the deepest parent.
  int fd = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
    int child = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = child;
  }
  int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, "needle\n", 7), 7);
  close(file);
  close(fd);
  RunResult r = inTree(t, {"-l", "needle"});
  EXPECT_EQ(r.out, name(rel + "/f"));
  EXPECT_EQ(r.status, 0);
  std::printf("2000 levels: peak RSS %ld KiB\n", r.maxRssKb);
}

TEST(FaultTest, HundredThousandFiles) {
  TempTree t;
  std::string expected;
  for (int d = 0; d < 100; ++d) {
    std::string dir = "d" + std::to_string(100 + d);
    t.Dir(dir);
    int dfd = open(t.At(dir).c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 1000; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "f%d", 1000 + i);
      int f = openat(dfd, n, O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(f, "needle\n", 7), 7);
      close(f);
      expected += name(dir + "/" + n);
    }
    close(dfd);
  }
  RunResult r = inTree(t, {"-l", "needle"});
  EXPECT_TRUE(r.out == expected)
      << r.out.size() << " bytes, expected " << expected.size();
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.maxRssKb, 256 * 1024);
  std::printf("100000 files: peak RSS %ld KiB\n", r.maxRssKb);
}

TEST(FaultTest, OutputDoesNotGrowMemory) {
  // 5000 empty lines, each selected with 5000 lines of context before it:
  // some 12.5 million report lines, far more than may be held at once.
  std::string input(5000, '\n');
  RunOptions opt;
  opt.input = input;
  opt.keepOut = 1000;
  RunResult r = runWev({"-B=5000", ""}, opt);
  EXPECT_EQ(r.status, 0);
  size_t prefixBytes = 0;
  for (size_t i = 1; i <= 5000; ++i) {
    size_t digits = std::to_string(i).size();
    // Line i is printed once in its own window (":" and an empty span) and
    // as context in the windows of every line after it: each time the
    // coloured number, marker, space and LF.
    prefixBytes += (1 + 5000 - i) * (5 + digits + 1 + 4 + 1 + 1);
  }
  size_t spans = 5000 * (8 + 4);
  EXPECT_EQ(r.outBytes, prefixBytes + spans + 5000 * 3 + 1);
  EXPECT_LT(r.maxRssKb, 64 * 1024) << "peak RSS " << r.maxRssKb << " KiB";

  // The same file in a tree: its output goes out in chunks under the output
  // lock, after its name line.
  TempTree t;
  t.File("empty-lines", input);
  opt = {};
  opt.keepOut = 1000;
  r = inTree(t, {"-B=5000", ""}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outBytes,
            name("empty-lines").size() + prefixBytes + spans + 5000 * 3 + 1);
  EXPECT_EQ(r.out.substr(0, name("empty-lines").size()), name("empty-lines"));
  EXPECT_LT(r.maxRssKb, 64 * 1024) << "peak RSS " << r.maxRssKb << " KiB";
}

TEST(FaultTest, PathologicalPatternsStayCorrectAndQuiet) {
  std::string as(60000, 'a');
  RunOptions opt;
  opt.input = as + "\n" + as + "b\n";
  for (const char* term : {"(a|aa)*b", "(a*)*b"}) {
    SCOPED_TRACE(term);
    RunResult r = runWev({"-l", term}, opt);  // -l has no effect on stdin
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string start = num(2, ':') + kGreen;
    EXPECT_EQ(r.out.substr(0, start.size()), start);
  }
  // A pattern whose DFA outgrows RE2's memory budget on random text.
  std::mt19937 gen(7);
  std::string text;
  size_t expected = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (int k = 0; k < 60; ++k) line += static_cast<char>('a' + gen() % 26);
    // The reference: [a-q][^u-z]{13}x by hand.
    bool hit = false;
    for (size_t s = 0; !hit && s + 15 <= line.size(); ++s) {
      if (line[s] < 'a' || line[s] > 'q' || line[s + 14] != 'x') continue;
      hit = true;
      for (size_t k = 1; k <= 13; ++k)
        hit = hit && (line[s + k] < 'u' || line[s + k] > 'z');
    }
    expected += hit;
    text += line + "\n";
  }
  opt.input = text;
  RunResult r = runWev({"[a-q][^u-z]{13}x"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  size_t lines = 0;
  for (size_t at = 0; (at = r.out.find(kYellow, at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, expected);
}

}  // namespace
