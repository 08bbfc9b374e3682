// Writing to standard output: what a failed write does in every mode, the
// file-size limit, and where a file on standard input is left.
#include "output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "testutil.h"

namespace {

std::string needleLines(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "needle\n";
  return s;
}

TEST(OutputTest, WriterReportsTheFailure) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(full, "x"));
  EXPECT_EQ(errno, ENOSPC);
  close(full);

  // A pipe whose reader takes a little, then goes away.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread reader([fd = p[0]] {
    char buf[100];
    ssize_t n = read(fd, buf, sizeof buf);
    (void)n;
    close(fd);
  });
  signal(SIGPIPE, SIG_IGN);
  const std::string big(8 << 20, 'x');
  errno = 0;
  EXPECT_FALSE(writeAll(p[1], big));
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, SIG_DFL);
  reader.join();
  close(p[1]);
}

TEST(OutputTest, WriterWaitsOnAFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&, fd = p[0]] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      usleep(20);  // slower than the writer: the pipe fills up
    }
    close(fd);
  });
  std::string big;
  for (int i = 0; big.size() < (4 << 20); ++i) big += std::to_string(i) + "\n";
  EXPECT_TRUE(writeAll(p[1], big));
  close(p[1]);
  reader.join();
  EXPECT_TRUE(got == big) << "got " << got.size() << " of " << big.size()
                          << " bytes";
}

// Each mode with standard output on /dev/full or closed: one diagnostic line,
// status 2; the usage and missing-term messages keep their own status.
RunOptions fromFile(const std::string& path) {
  RunOptions opt;
  opt.inputFile = path;
  return opt;
}

RunOptions fromPipe(const std::string& data, const std::string& tmpdir = "") {
  RunOptions opt;
  opt.input = data;
  if (!tmpdir.empty()) opt.env = {"TMPDIR=" + tmpdir};
  return opt;
}

TEST(OutputTest, FailedWriteEndsTheSearchInEveryMode) {
  TempTree t;
  std::string body;
  for (int i = 0; i < 500; ++i)
    body += "a needle in line " + std::to_string(i) + "\n";
  for (int i = 0; i < 300; ++i) t.File("d/f" + std::to_string(1000 + i), body);
  t.File("small", "one\nneedle\n");
  t.File("pieces", needleLines(1400000));  // 9.8 MB: searched in pieces
  TempTree tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RunOptions opt;
    int status;
  };
  const Case kCases[] = {
      {"directory report", {"needle", t.At("d")}, {}, 2},
      {"directory -l", {"-l", "needle", t.At("d")}, {}, 2},
      {"directory -l -v", {"-l", "-v", "zzz", t.At("d")}, {}, 2},
      {"mapped file", {"needle"}, fromFile(t.At("small")), 2},
      {"mapped file in pieces", {"needle"}, fromFile(t.At("pieces")), 2},
      {"small pipe", {"needle"}, fromPipe("needle\n"), 2},
      {"pipe of several chunks",
       {"-B", "1", "needle"},
       fromPipe(needleLines(500000)),
       2},
      {"pipe held in a temporary file",
       {"needle"},
       fromPipe(needleLines(1400000), tmp.Path()),
       2},
      {"read error line", {"needle"}, fromFile(t.Path()), 2},
      {"missing term", {}, {}, 1},
  };
  for (const Case& c : kCases) {
    for (bool closed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (closed ? ", closed" : ", /dev/full"));
      RunOptions opt = c.opt;
      if (closed) {
        opt.stdoutClosed = true;
      } else {
        opt.stdoutFile = "/dev/full";
      }
      RunResult r = runWev(c.args, opt);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      if (c.status == 2) {
        EXPECT_EQ(maskStamps(r.err),
                  closed
                      ? "<time> write /dev/stdout: bad file descriptor\n"
                      : "<time> write /dev/stdout: no space left on device\n");
      } else {
        EXPECT_EQ(r.err, "");
      }
    }
  }
  // The spilled report left nothing behind.
  EXPECT_EQ(rmdir(tmp.Path().c_str()), 0) << "temporary directory not empty";
  mkdir(tmp.Path().c_str(), 0700);
}

TEST(OutputTest, FailedWriteStopsTheRestOfTheTree) {
  // One big file hard-linked many times: the search into a pipe reads all of
  // them, the one into /dev/full stops after the first block.
  TempTree t;
  t.File("a/0first", "needle\n");  // sorts before the others
  std::string body;
  while (body.size() < (2 << 20))
    body += "plain filler text without the word\n";
  t.File("a/big", body);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(
        link(t.At("a/big").c_str(), t.At("a/big" + std::to_string(i)).c_str()),
        0);
  }
  RunResult piped = runWev({"needle", t.At("a")});
  ASSERT_EQ(piped.status, 0);
  RunOptions toFull;
  toFull.stdoutFile = "/dev/full";
  RunResult full = runWev({"needle", t.At("a")}, toFull);
  EXPECT_EQ(full.status, 2);
  // Counted, not timed: what it read, the files in flight at the failure
  // at most, against the whole tree.
  ASSERT_GT(piped.readBytes, 200u * (2 << 20));
  EXPECT_LT(full.readBytes, piped.readBytes / 4)
      << "into /dev/full " << full.readBytes << " bytes read, into a pipe "
      << piped.readBytes;
  std::printf("read %llu bytes into /dev/full, %llu into a pipe\n",
              static_cast<unsigned long long>(full.readBytes),
              static_cast<unsigned long long>(piped.readBytes));
}

TEST(OutputTest, PipeReportSurvivesAFileSizeLimit) {
  // The report (some 50 MB) outgrows memory's part of the held report; the
  // temporary file stops at the limit and the rest stays in memory.
  const std::string input = needleLines(1400000);
  TempTree tmp;
  RunOptions opt = fromPipe(input, tmp.Path());
  RunResult free = runWev({"needle"}, opt);
  ASSERT_EQ(free.status, 0);
  ASSERT_GT(free.out.size(), size_t{40} << 20);
  opt.fileSizeLimit = 4 << 20;
  RunResult limited = runWev({"needle"}, opt);
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.err, "");
  EXPECT_TRUE(limited.out == free.out) << "the limited report differs";

  // Standard output itself under the limit: its first write goes out in part
  // (and is retried), then the failure is reported.
  std::string outPath = tmp.At("out");
  opt.stdoutFile = outPath;
  opt.fileSizeLimit = 1 << 20;
  RunResult cut = runWev({"needle"}, opt);
  EXPECT_EQ(cut.status, 2);
  EXPECT_EQ(maskStamps(cut.err), "<time> write /dev/stdout: file too large\n");
  struct stat st;
  ASSERT_EQ(stat(outPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
}

TEST(OutputTest, GrowingFileOnStandardInputKeepsWhatWasNotSearched) {
  // Lines of 16 bytes appended a page at a time, so the size is always at a
  // line end; every line matches, so the last number printed is the count.
  TempTree t;
  auto page = [](uint64_t* n) {
    std::string s;
    for (int k = 0; k < 256; ++k) {
      char line[17];
      std::snprintf(line, sizeof line, "line %010llu\n",
                    static_cast<unsigned long long>((*n)++));
      s += line;
    }
    return s;
  };
  uint64_t next = 0;
  std::string start;
  while (start.size() < (1 << 20)) start += page(&next);
  t.File("log", start);
  int fd = open(t.At("log").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int w = open(t.At("log").c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      std::string p = page(&next);
      if (write(w, p.data(), p.size()) != static_cast<ssize_t>(p.size())) break;
    }
    close(w);
  });
  RunOptions opt;
  opt.inputFd = fd;
  RunResult r = runWev({"line"}, opt);
  stop = true;
  writer.join();
  ASSERT_EQ(r.status, 0);
  size_t last = r.out.rfind(kYellow);
  ASSERT_NE(last, std::string::npos);
  uint64_t lines = std::stoull(r.out.substr(last + std::strlen(kYellow)));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(lines * 16));
  close(fd);
}

TEST(OutputTest, DotSlashSlashNamesStayRelative) {
  TempTree t;
  t.File("x/f", "needle\n");
  for (const char* dir : {".//x", ".///x", "././/x"}) {
    SCOPED_TRACE(dir);
    RunOptions opt;
    opt.cwd = t.Path();
    RunResult r = runWev({"needle", dir}, opt);
    EXPECT_EQ(r.out, name("x/f") + num(1, ':') + hl("needle") + "\n\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
