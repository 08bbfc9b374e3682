// The worker pool and the ordered output of directory mode.
#include "dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include "file/file.h"
#include "settings.h"
#include "testutil.h"
#include "write_out.h"

namespace {

// Runs body under each flag set the directory tests use: none, -v, -l,
// -l -v, and context windows of `context` lines; then clears them.
void forEachFlagSet(int64_t context, const std::function<void()>& body) {
  struct Flags {
    bool inverse, names;
    int64_t context;
  };
  const Flags kFlags[] = {{false, false, 0},
                          {true, false, 0},
                          {false, true, 0},
                          {true, true, 0},
                          {false, false, context}};
  SettingsScope scope;
  for (const Flags& f : kFlags) {
    inverse = f.inverse;
    fileNameOnly = f.names;
    before = after = f.context;
    SCOPED_TRACE(testing::Message() << "-v " << f.inverse << " -l " << f.names
                                    << " context " << f.context);
    body();
    if (testing::Test::HasFatalFailure()) break;
  }
}

TEST(DirSearchTest, DisplayNames) {
  struct Case {
    const char* path;
    const char* shown;
  };
  const Case kCases[] = {
      {"./src/a.txt", "src/a.txt"},
      {"././x", "x"},
      {"./.env", ".env"},
      {"/etc/x", "/etc/x"},
      {"../up/x", "../up/x"},
      {".../x", ".../x"},
      {".//x/f", "x/f"},
      {".///x", "x"},
      {".//./x", "x"},
      {"//x", "//x"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(displayName(c.path), c.shown) << c.path;
}

// Directory mode as listing, then searching, would print it: DirToArray's
// candidates, each searched on its own after it was classified.
std::string listThenSearch(const std::string& pattern, const std::string& dir) {
  Matcher m = threadMatcher(pattern);
  std::string out;
  for (const std::string& path : file::DirToArray(dir)) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ReadBuffer buf;
    Sink report(nullptr, nullptr);
    Outcome r = searchFile(fd, path, m, buf, fileNameOnly ? nullptr : &report);
    close(fd);
    out += r.error;
    if (!r.error.empty()) continue;  // the error line alone
    if (fileNameOnly) {
      if (r.hasMatch != inverse) out += name(path);
    } else if (report.reported()) {
      out += name(path) + report.text + "\n";
    }
  }
  return out;
}

// The one-read search classifies each file from the bytes it reads for the
// search; it must print what classifying first and searching after prints.
TEST(DirSearchTest, OneReadAgreesWithListingThenSearching) {
  TempTree t;
  const std::string longLine(70000, 'x');
  std::string bigValid, bigBad;
  for (int i = 0; i < 40000; ++i)
    bigValid += "line of text " + std::to_string(i) + "\n";
  bigBad = "needle first\n" + bigValid + "\xff\n";
  bigValid += "needle last";
  t.File("bad-at-end.txt", "needle\nok\n\xff");
  t.File("bad-line.txt", "needle\n\xc3\n");
  t.File("bad-after-long.txt", "needle\n" + longLine + "\n\xff\n");
  t.File("bad-before-long.txt", "\xff\n" + longLine + "\n");
  t.File("long-first.txt", longLine + "\nneedle\n");
  t.File("longest-short.txt", std::string(65534, 'e') + "\r\nneedle\n");
  t.File("nul.txt", std::string("a\0needle\n\0", 11));
  t.File("empty.txt", "");
  t.File("crlf.txt", "needle\r\nx\r\n\r\n");
  t.File("cr-at-end.txt", "x\nneedle\r");
  t.File("only-lf.txt", "\n");
  t.File("big-valid.txt", bigValid);
  t.File("big-bad.txt", bigBad);
  t.File("sub/deep/x.txt", "x\nneedle\nx\n");
  t.Link("link.txt", "nul.txt");
  t.Fifo("fifo");
  const char* kTerms[] = {"needle", "", "^$", "x", "e.d", "[^a]", "\\x{0}"};
  // Read through the workers' rings (where the kernel gives them), and not;
  // into a pipe, as rings are used only where no file is our own output.
  for (bool rings : {true, false}) {
    SCOPED_TRACE(rings ? "rings" : "plain calls");
    TuningFor ringsOrNot(
        rings ? [](Tuning& s) { s.ringReadsFromCores = 0; }
              : [](Tuning& s) { s.ringReadsFromCores = SIZE_MAX; });
    forEachFlagSet(1, [&] {
      for (const char* term : kTerms) {
        SCOPED_TRACE(term);
        const std::string pattern = buildPattern(term);
        std::string want = listThenSearch(pattern, t.Path());
        std::string got =
            pipedOutputOf(1, [&] { fileSystemSearch(pattern, t.Path()); });
        ASSERT_EQ(got, want);
      }
    });
  }
}

// A big file is searched in pieces, its report held until the file is known
// to be text (or, for wide windows, built after a first pass by reading the
// file back): it must print what searching the whole file prints, with
// pieces small enough to cut lines, windows and CRLF pairs at their edges.
TEST(DirSearchTest, BigFilesInPiecesAgreeWithWholeFiles) {
  TempTree t;
  const std::string longLine(70000, 'x');
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += (i % 97 == 0 ? "a needle " : "line ") + std::to_string(i) +
             (i % 3 ? "\n" : "\r\n");
  }
  t.File("a-valid.txt", lines + "needle at the end");
  t.File("b-bad-in-last-piece.txt", lines + "needle\n\xff\n");
  t.File("c-long-across-edges.txt", lines + longLine + "\nneedle\n");
  t.File("d-bad-before-long.txt", lines + "\xc3\n" + longLine + "\n");
  t.File("e-bad-after-long.txt", lines + longLine + "\n\xff\n");
  t.File("f-crlf-only.txt", "\r\n\r\nneedle\r\n\r\n");
  t.File("g-no-match.txt", lines.substr(1, 5000));
  t.File("h-empty.txt", "");
  t.File("i-cr-at-end.txt", lines + "needle\r");
  struct Flags {
    bool inverse, names;
    int64_t before, after;
  };
  const Flags kFlags[] = {{false, false, 0, 0},    {true, false, 0, 0},
                          {false, true, 0, 0},     {true, true, 0, 0},
                          {false, false, 3, 0},    {false, false, 0, 5},
                          {false, false, 2, 40},   {false, false, 5000, 0},
                          {false, false, 0, 5000}, {false, false, 4097, 9000}};
  TuningFor pieces([](Tuning& t) { t.bigFileBytes = 0; });
  for (size_t piece : {size_t{7}, size_t{300}, size_t{4096}, size_t{70000}}) {
    tuning.bigFileChunk = piece;
    for (const Flags& f : kFlags) {
      inverse = f.inverse;
      fileNameOnly = f.names;
      before = f.before;
      after = f.after;
      // Every term hits most lines but needle: the wide windows take it only.
      const bool wide = f.before > 4096 || f.after > 4096;
      for (const char* term : {"needle", "^$", "\\d$"}) {
        if (wide && std::string_view(term) != "needle") continue;
        SCOPED_TRACE(testing::Message()
                     << "piece " << piece << " term " << term << " -v "
                     << f.inverse << " -l " << f.names << " -B " << f.before
                     << " -A " << f.after);
        const std::string pattern = buildPattern(term);
        std::string want = listThenSearch(pattern, t.Path());
        std::string got =
            outputOf(1, [&] { fileSystemSearch(pattern, t.Path()); });
        ASSERT_EQ(got, want);
      }
    }
  }
}

// Searching while listing prints what listing the whole tree first, then
// searching it, prints: the same bytes in the same order, whatever the
// workers finish first. The tree mixes what makes the order hard: a big
// file early (searched in pieces) and many tiny ones after it, deep and wide
// parts, empty directories, files that are not text, links and a FIFO.
TEST(DirSearchTest, SearchWhileListingAgreesWithListingFirst) {
  TempTree t;
  std::string big;
  for (int i = 0; i < 20000; ++i)
    big += (i % 500 ? "line " : "needle ") + std::to_string(i) + "\n";
  t.File("a/big.txt", big);
  for (int i = 0; i < 400; ++i)
    t.File("a/tiny" + std::to_string(i), i % 3 ? "x\n" : "needle\n");
  for (int i = 0; i < 50; ++i) {
    for (int k = 0; k < i % 5; ++k) {
      t.File("b/d" + std::to_string(i) + "/f" + std::to_string(k),
             "x\nneedle " + std::to_string(k) + "\n");
    }
  }
  std::string deep = "c";
  for (int i = 0; i < 40; ++i) {
    deep += "/d";
    t.File(deep + "/needle.txt", "a needle\n");
  }
  t.Dir("d/empty/empty");
  t.File("e/binary", "needle\n\xff\n");
  t.File("e/text", "needle\n");
  t.Link("e/link", "text");
  t.Link("e/dirlink", "../a");
  t.Fifo("e/fifo");
  TuningFor pieces([](Tuning& t) { t.bigFileBytes = 4096; });
  forEachFlagSet(2, [&] {
    for (const char* term : {"needle", "x", "^$"}) {
      SCOPED_TRACE(term);
      const std::string pattern = buildPattern(term);
      std::string want =
          outputOf(1, [&] { searchFiles(pattern, file::ListFiles(t.Path())); });
      for (int run = 0; run < 3; ++run) {
        std::string got =
            outputOf(1, [&] { fileSystemSearch(pattern, t.Path()); });
        ASSERT_EQ(got, want);
      }
    }
  });
}

TEST(DirSearchTest, FileVanishedAfterListing) {
  TempTree t;
  t.File("a.txt", "x\n");
  t.File("b.txt", "x\n");
  t.File("c.txt", "x\n");
  std::vector<std::string> candidates = file::DirToArray(t.Path());
  ASSERT_EQ(candidates.size(), 3u);
  ASSERT_EQ(unlink(t.At("b.txt").c_str()), 0);
  std::string got = outputOf(1, [&] { searchFiles("(x)", candidates); });
  const std::string hit = num(1, ':') + hl("x") + "\n\n";
  EXPECT_EQ(got, name(t.At("a.txt")) + hit + name(t.At("c.txt")) + hit);
}

// A tree that needs many descriptors: a chain deeper than the walk keeps
// open, wide fan-out, and a big file whose report waits in a temporary file
// while the workers go on.
void busyTree(TempTree& t, bool bigFile) {
  std::string chain = "chain";
  for (int level = 0; level < 80; ++level) {
    chain += "/c";
    t.File(chain + "/f", "needle " + std::to_string(level) + "\n");
  }
  for (int i = 0; i < 100; ++i)
    t.File("wide/w" + std::to_string(100 + i) + "/f", "needle\nx\n");
  // Above the size searched in pieces, its report above what a worker
  // holds in memory.
  std::string big;
  while (big.size() < (17u << 20))
    big += "needle, a line to hold it\nline\nline\nline\n";
  if (bigFile) t.File("big/b", big);
  t.File("zz", "needle\n");
}

// Under every descriptor limit from the lowest that works, the same bytes;
// below it, one diagnostic and status 2, nothing printed as a success.
TEST(DirSearchTest, EveryDescriptorLimitGivesTheSameBytes) {
  TempTree t;
  busyTree(t, true);
  for (const char* flag : {"-v=false", "-l"}) {
    SCOPED_TRACE(flag);
    const RunResult want = runWev({flag, "needle", t.Path()});
    ASSERT_EQ(want.status, 0);
    ASSERT_EQ(want.err, "");
    rlim_t lowest = 0;
    for (rlim_t limit : {5, 6, 7, 8, 9, 10, 12, 16, 32}) {
      SCOPED_TRACE(limit);
      for (int run = 0; run < (limit < 10 ? 2 : 1); ++run) {
        RunOptions opt;
        opt.descriptorLimit = limit;
        RunResult r = runWev({flag, "needle", t.Path()}, opt);
        if (r.status == 0 && !lowest) lowest = limit;
        if (lowest) {
          ASSERT_EQ(r.status, 0);
          ASSERT_EQ(r.err, "");
          ASSERT_TRUE(r.out == want.out)
              << r.out.size() << " bytes, want " << want.out.size();
        } else {
          ASSERT_EQ(r.status, 2);
          EXPECT_EQ(r.out, "");
          // Three standard descriptors, two for the walk, three for a worker.
          EXPECT_EQ(maskStamps(r.err),
                    "<time> " + t.Path() +
                        ": too many open files (the search needs a descriptor "
                        "limit of at least "
                        "8; it is " +
                        std::to_string(limit) + ")\n");
        }
      }
    }
    EXPECT_EQ(lowest, 8u);
  }
}

// Under a process limit that refuses threads, each mode goes on with the
// threads it got, down to the calling thread alone: the same bytes.
TEST(DirSearchTest, ThreadsRefusedGiveTheSameBytes) {
  if (!canDropPrivileges()) GTEST_SKIP() << "needs root to run as nobody";
  TempTree t;
  busyTree(t, false);
  chmod(t.Path().c_str(), 0755);  // for nobody
  std::string lines;
  for (int i = 0; i < 200000; ++i)
    lines += (i % 7 ? "line " : "needle ") + std::to_string(i) + "\n";
  t.File("input.txt", lines);
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool pipe, file;
    bool cold = false;  // the tree out of the kernel's caches each run
  };
  const Mode kModes[] = {
      {"directory", {"needle", t.Path()}, false, false},
      {"directory -l", {"-l", "needle", t.Path()}, false, false},
      {"a pipe", {"-B", "1", "needle"}, true, false},
      {"a file on stdin", {"-A", "1", "needle"}, false, true},
      // Names and reads that wait must not wait for a thread refused them.
      {"directory, not cached", {"needle", t.Path()}, false, false, true},
  };
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    RunOptions opt;
    opt.unprivileged = true;
    // A user of its own: RLIMIT_NPROC counts every process of the user, and
    // other tests run as nobody meanwhile.
    opt.uid = 54321;
    // The leak check at exit needs a thread of its own.
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
    if (m.pipe) opt.input = lines;
    if (m.file) opt.inputFile = t.At("input.txt");
    const RunResult want = runWev(m.args, opt);
    ASSERT_EQ(want.status, 0) << want.err;
    for (rlim_t limit : {1, 2, 6}) {
      SCOPED_TRACE(limit);
      opt.processLimit = limit;
      if (m.cold) dropFromCaches(t.Path());
      RunResult r = runWev(m.args, opt);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      ASSERT_TRUE(r.out == want.out)
          << r.out.size() << " bytes, want " << want.out.size();
    }
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tree whose every line matches, in files of `bytes` each (every
// `tinyEvery`-th one a single line instead, where it is not 0).
void matchingTree(TempTree& t, int files, size_t bytes, int tinyEvery) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n)
    text += "a needle in line " + std::to_string(n) + "\n";
  text.resize(text.rfind('\n', bytes - 1) + 1);
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    bool tiny = tinyEvery && i % tinyEvery != 0;
    t.File(name, tiny ? "needle " + std::to_string(i) + "\n" : text);
  }
}

// Output past the memory bound goes on into temporary files and the workers
// take the next file: the bytes are those of one file after the other,
// whether the files are held whole or read in pieces, and also where no
// temporary file can be made (the workers then wait for room).
TEST(DirSearchTest, OutputPastTheMemoryBoundKeepsItsOrder) {
  TempTree t;
  matchingTree(t, 40, 30000, 3);
  std::string more;
  for (int n = 0; n < 4000; ++n) more += "needle " + std::to_string(n) + "\n";
  t.File("f005-over", more);             // above the size read in pieces
  t.File("f017-over", more + "\xff\n");  // not text, found late
  TuningFor small([](Tuning& s) {
    s.parkedBytes = 2000;
    s.bigFileBytes = 32000;
    s.fileHeld = 1000;
    s.reportChunk = 700;
    s.bigFileChunk = 4096;
  });
  const char* const kTmp[] = {nullptr, "/nonexistent/wev", "/dev/null"};
  for (const char* tmp : kTmp) {
    SCOPED_TRACE(tmp ? tmp : "TMPDIR unset");
    TmpDirFor dir(tmp);
    forEachFlagSet(2, [&] {
      for (const char* term : {"needle", "1$"}) {
        SCOPED_TRACE(term);
        const std::string pattern = buildPattern(term);
        std::string want = listThenSearch(pattern, t.Path());
        std::string got =
            outputOf(1, [&] { fileSystemSearch(pattern, t.Path()); });
        ASSERT_TRUE(got == want)
            << got.size() << " bytes, want " << want.size();
      }
    });
  }
}

// Files of almost 4 MiB (above the size held whole: read in pieces), every
// line matching, alone and among tiny ones: the built binary prints them in
// order, and its memory stays near what a tree of small files takes, not
// the output's size (over 60 MB here). With TMPDIR unusable or its files cut
// short, the same bytes. Output goes to files, read once all have run: a
// child's peak counts its parent's memory at the fork.
TEST(DirSearchTest, HeavyOutputInOrderWithinBoundedMemory) {
  TempTree small, heavy, mixed, outs;
  matchingTree(small, 24, 4000, 0);
  matchingTree(heavy, 16, (4u << 20) - 1000, 0);
  matchingTree(mixed, 64, (4u << 20) - 1000, 4);
  const RunResult base = runWev({"needle", small.Path()});
  ASSERT_EQ(base.status, 0);
  struct Run {
    const TempTree& tree;
    const char* env;
    const char* out;
  };
  const Run kRuns[] = {{heavy, "", "heavy"},
                       {heavy, "TMPDIR=/nonexistent/wev", "heavy-no-tmpdir"},
                       {mixed, "", "mixed"},
                       {mixed, "TMPDIR=/nonexistent/wev", "mixed-no-tmpdir"}};
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.out);
    RunOptions opt;
    if (*run.env) opt.env = {run.env};
    opt.stdoutFile = outs.Path() + "/" + run.out;
    RunResult r = runWev({"needle", run.tree.Path()}, opt);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.err, "");
    std::printf("%s: peak RSS %ld KiB, small files %ld KiB\n", run.out,
                r.maxRssKb, base.maxRssKb);
    // Without a temporary file a report read in pieces is held in memory
    // until its file is done (a failed read must leave none): the same
    // bytes, not the same memory.
    if (!*run.env) {
      EXPECT_LT(r.maxRssKb, 10 * base.maxRssKb);
    }
  }
  std::string want;
  for (size_t k = 0; k < std::size(kRuns); ++k) {
    const Run& run = kRuns[k];
    SCOPED_TRACE(run.out);
    if (k == 0 || &run.tree != &kRuns[k - 1].tree) {
      want = listThenSearch(buildPattern("needle"), run.tree.Path());
    }
    ASSERT_GT(want.size(), 60u << 20);
    std::string got = readAll(outs.Path() + "/" + run.out);
    ASSERT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
  }
  // Temporary files cut short part way, as a full disk would (a file size
  // limit, the output into a pipe): what they can't take waits in memory.
  RunOptions opt;
  opt.fileSizeLimit = 3 << 20;
  RunResult r = runWev({"needle", heavy.Path()}, opt);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.err, "");
  EXPECT_TRUE(r.out == readAll(outs.Path() + "/heavy")) << r.out.size();
}

}  // namespace

namespace {

// The space of this process's unlinked temporary files in dir, now.
uint64_t tempSpaceIn(const std::string& dir) {
  uint64_t bytes = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (const struct dirent* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.substr(0, dir.size()) != dir || t.find("(deleted)") == t.npos)
      continue;
    struct stat st;
    if (stat(link.c_str(), &st) == 0)
      bytes += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  return bytes;
}

// A reader that stalls for a while, then reads everything: the search
// waits for it with what waits its turn, memory and temporary files, under
// the bound, and then prints what a reader that never stalled gets.
TEST(DirSearchTest, StalledReaderStallsTheSearchWithinTheBound) {
  TempTree t, tmp;
  matchingTree(t, 30, 20000, 4);
  std::string big;
  for (int n = 0; n < 600; ++n) big += "needle " + std::to_string(n) + "\n";
  // Searched in pieces: its report is held until the file is known to be
  // text, past the bound where it is the item due.
  t.File("f007-big", big);
  t.File("f021-big", big);
  TuningFor small([](Tuning& s) {
    s.waitingBytes = 16 << 10;
    s.parkedBytes = 4 << 10;
    s.bigFileBytes = 16000;
    s.fileHeld = 2000;
    s.reportChunk = 700;
    s.bigFileChunk = 4096;
  });
  TmpDirFor dir(tmp.Path().c_str());
  const std::string pattern = buildPattern("needle");
  const std::string want = listThenSearch(pattern, t.Path());
  ASSERT_GT(want.size(), 20 * tuning.waitingBytes);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::thread reader([&] {
    // A stall for a while: waiting for what waits to reach a level hung
    // under ASan, where the search can stall below any level chosen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, n);
  });
  std::thread sampler([&] {
    // A pass over the descriptors is no snapshot: under load, a file given
    // back early in it and another grown late would both count. Only a
    // pass the next one agrees with is taken; a stalled search stands still.
    for (uint64_t last = 0; !done;) {
      uint64_t now = tempSpaceIn(tmp.Path());
      if (now == last) peak = std::max<uint64_t>(peak, now);
      last = now;
    }
  });
  std::fflush(stdout);
  int out = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  fileSystemSearch(pattern, t.Path());
  dup2(out, 1);  // the reader sees the end
  close(out);
  done = true;
  reader.join();
  sampler.join();
  close(fds[0]);
  EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
  // Each worker may go past the bound by what it hands over at once, and
  // the big file due by its held report (some 27 KB).
  EXPECT_LE(peak, tuning.waitingBytes + 10 * 4096 + 30000) << "temporary files";
  std::printf("temporary files held at most %llu bytes\n",
              static_cast<unsigned long long>(peak.load()));
}

// A big file whose report streams to a stalled reader once its rest was
// checked, and which then changes: truncated (a log rotated by copying and
// truncating), given a byte that is not text, or grown past the check. Its
// report keeps whole lines of the file in order, then says it changed; the
// files after it print as ever, and the run is marked cut. Alone with no
// temporary file to be had, its report streams too, once it outgrows memory's
// part: a change shows it did. Each case in a child, for its status.
TEST(DirSearchTest, BigFileChangedAfterItsCheckEndsItsReport) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path, size_t size);
    bool alone;  // no files behind it, and no temporary file
  };
  auto truncated = [](const std::string& path, size_t size) {
    if (truncate(path.c_str(), static_cast<off_t>(size / 2)) != 0) std::abort();
  };
  const Case kCases[] = {
      {"truncated to half", truncated, false},
      {"a byte not text",
       [](const std::string& path, size_t size) {
         int fd = open(path.c_str(), O_WRONLY);
         if (pwrite(fd, "\xff", 1, static_cast<off_t>(size * 3 / 4)) != 1)
           std::abort();
         close(fd);
       },
       false},
      {"grown by text",
       [](const std::string& path, size_t) {
         int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         std::string more(300000, 'x');
         more += "\n";
         if (write(fd, more.data(), more.size()) !=
             static_cast<ssize_t>(more.size()))
           std::abort();
         close(fd);
       },
       false},
      {"truncated, alone without a temporary file", truncated, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    std::string big;
    for (int n = 0; big.size() < (2u << 20); ++n)
      big += "a needle in line " + std::to_string(n) + "\n";
    t.File("a-big", big);
    std::vector<std::string> files{t.At("a-big")};
    std::string rest;  // what the files after it print
    for (int k = 0; k < (c.alone ? 0 : 20); ++k) {
      std::string small;
      for (int n = 0; n < 200; ++n)
        small += "needle " + std::to_string(n) + "\n";
      std::string path = t.At("f" + std::to_string(k));
      t.File("f" + std::to_string(k), small);
      files.push_back(path);
      rest += name(path);
      for (int n = 0; n < 200; ++n)
        rest += num(n + 1, ':') + hl("needle") + " " + std::to_string(n) + "\n";
      rest += "\n";
    }
    EXPECT_EXIT(
        {
          TuningFor small([](Tuning& s) {
            s.waitingBytes = 64 << 10;
            s.parkedBytes = 16 << 10;
            s.bigFileBytes = 16000;
            s.fileHeld = 2000;
            s.bigFileChunk = 4096;
          });
          if (c.alone) setenv("TMPDIR", "/nonexistent/wev", 1);
          int fds[2];
          if (pipe(fds) != 0) std::abort();
          dup2(fds[1], STDOUT_FILENO);
          close(fds[1]);
          std::string got;
          std::thread reader([&] {
            char buf[4096];
            bool changed = false;
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
              got.append(buf, static_cast<size_t>(n));
              // Its report is going out: it was checked, and changes now.
              if (!changed) c.change(files[0], big.size());
              changed = true;
            }
          });
          searchFiles(buildPattern("needle"), files);
          int null = open("/dev/null", O_WRONLY);
          dup2(null, STDOUT_FILENO);
          reader.join();
          std::string head = name(files[0]);
          std::string error =
              "read " + files[0] + ": file changed while being read\n";
          size_t lines = 0;
          size_t pos = head.size();
          bool ok = got.compare(0, head.size(), head) == 0;
          for (std::string line; ok; ++lines, pos += line.size()) {
            line = num(static_cast<int>(lines) + 1, ':') + "a " + hl("needle") +
                   " in line " + std::to_string(lines) + "\n";
            if (got.compare(pos, line.size(), line) != 0) break;
          }
          ok =
              ok && lines > 0 && got.substr(pos) == error + rest && lossNoted();
          if (!ok) {
            std::fprintf(stderr, "%zu lines, then [%s]\n", lines,
                         got.substr(pos, 200).c_str());
          }
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Inherited descriptors, one numbered above the limit: the limit the
// message asks for is one that works (it counted only those below, and
// asked for one too low).
TEST(DirSearchTest, LimitAskedForWithInheritedDescriptorsWorks) {
  TempTree t;
  t.File("a", "needle\n");
  RunOptions opt;
  opt.inherited = {3, 4, 5, 6, 7, 10};
  opt.descriptorLimit = 10;
  RunResult r = runWev({"needle", t.Path()}, opt);
  ASSERT_EQ(r.status, 2);
  const std::string prefix =
      "<time> " + t.Path() +
      ": too many open files (the search needs a descriptor limit of at least ";
  const std::string err = maskStamps(r.err);
  ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
  const rlim_t asked = std::stoul(err.substr(prefix.size()));
  EXPECT_EQ(err.substr(prefix.size()), std::to_string(asked) + "; it is 10)\n");
  // Nine below it, the one numbered 10 among them, and five for the search:
  // 14.
  EXPECT_EQ(asked, 14u);
  opt.descriptorLimit = asked;
  RunResult ok = runWev({"needle", t.Path()}, opt);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, name(t.At("a")) + num(1, ':') + hl("needle") + "\n\n");
  opt.descriptorLimit = asked - 1;
  EXPECT_EQ(runWev({"needle", t.Path()}, opt).status, 2);
}

// Big files that match early and turn out not to be text late, among small
// matching ones: each gives its temporary file back, so that ten workers
// never hold more than ten, and every descriptor limit from the lowest
// that works prints the same bytes.
TEST(DirSearchTest, BigFilesFoundNotTextGiveTheirTemporaryFilesBack) {
  TempTree t;
  std::string big;
  for (int n = 0; big.size() < (2u << 20) + 4096; ++n)
    big += "needle early " + std::to_string(n) + "\n";
  big += "\xff\n";
  for (int i = 0; i < 180; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    t.File(name, i % 6 == 0 ? big : "needle " + std::to_string(i) + "\n");
  }
  const RunResult want = runWev({"needle", t.Path()});
  ASSERT_EQ(want.status, 0);
  ASSERT_EQ(want.err, "");
  for (rlim_t limit : {8, 9, 10, 12, 16, 20, 28, 36, 40, 48, 64}) {
    SCOPED_TRACE(limit);
    RunOptions opt;
    opt.descriptorLimit = limit;
    RunResult r = runWev({"needle", t.Path()}, opt);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.err, "");
    ASSERT_TRUE(r.out == want.out)
        << r.out.size() << " bytes, want " << want.out.size();
  }
}

}  // namespace
