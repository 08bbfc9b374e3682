// Standard input as a stream: chunked reading and searching must print what
// searching the whole stream at once prints, with memory that follows the
// report, not the stream.
#include "stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "file/file.h"
#include "lines.h"
#include "mapped_search.h"
#include "search.h"
#include "settings.h"
#include "stdin_search.h"
#include "testutil.h"
#include "whole_report.h"
#include "wide_window.h"
#include "write_out.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory and quarantine add to RSS
#else
constexpr bool kSanitized = false;
#endif

// Writes text to fd in pieces of random sizes up to maxPiece.
void writeInPieces(int fd, std::string_view text, std::mt19937& rnd,
                   size_t maxPiece) {
  while (!text.empty()) {
    size_t n = std::min<size_t>(text.size(), 1 + rnd() % maxPiece);
    ssize_t w = write(fd, text.data(), n);
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

// What streamSearch prints for text written into a pipe in random pieces
// (seeded by round), read in chunks of chunkBytes.
std::string pipedReport(const std::string& text, const Matcher& m,
                        size_t chunkBytes, int round) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  std::thread writer([&, fd = p[1]] {
    std::mt19937 pieces(round);
    writeInPieces(fd, text, pieces, 1 + round % 500);
    close(fd);
  });
  std::string got;
  {
    SettingsScope scope;
    tuning.streamChunk = chunkBytes;
    got = outputOf(1, [&] { streamSearch(p[0], m); });
  }
  writer.join();
  close(p[0]);
  return got;
}

std::string randomStream(std::mt19937& rnd, size_t words) {
  const char* kWords[] = {"a",  "b",  "ab", "\xc3\xa9", " ", "\r",
                          "\n", "\n", "\n", "\r\n",     "x"};
  std::string text;
  for (size_t k = 0; k < words; ++k) text += kWords[rnd() % 11];
  return text;
}

struct Settings {
  bool inverse;
  int64_t before, after;
};

void apply(const Settings& s) {
  inverse = s.inverse;
  before = s.inverse ? 0 : s.before;
  after = s.inverse ? 0 : s.after;
}

// Small chunks put many chunk edges in a small stream: windows that reach
// back and forward over several chunks, CR bytes and unfinished lines at
// the edges, long lines in the first and the last chunk.
TEST(StreamTest, ChunkedSearchAgreesWithWholeStream) {
  const char* kTerms[] = {"a",  "b$",  "^$", "ab|\xc3\xa9", "(?i)\xc3\x89",
                          "x*", "^a?b"};
  std::mt19937 rnd(2024);
  SettingsScope scope;
  for (int round = 0; round < 150; ++round) {
    std::string text = randomStream(rnd, rnd() % 3000);
    if (round % 25 == 3)
      text.insert(0, std::string(65536, 'a'));  // first chunk
    if (round % 25 == 4)
      text += std::string(65536, 'b') + "\nx\n";  // last chunk
    if (round % 25 == 5)
      text += std::string(65535, 'b') + "\nab";  // just short
    Settings s{rnd() % 4 == 0, static_cast<int64_t>(rnd() % 4),
               static_cast<int64_t>(rnd() % 4)};
    if (round % 10 == 7) s.before = 200;  // further back than several chunks
    if (round % 10 == 8) s.after = 200;
    apply(s);
    insensitive = round % 3 == 0;
    const std::string term = kTerms[rnd() % 7];
    const std::string pattern = buildPattern(term);
    Matcher m = threadMatcher(pattern);
    size_t chunk = 1 + rnd() % 300;
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " pattern " << pattern << " chunk "
                 << chunk << " -v " << s.inverse << " -B " << s.before << " -A "
                 << s.after);
    std::string got = pipedReport(text, m, chunk, round);
    ASSERT_EQ(got, wholeReport(text, term));
  }
}

// A held report goes on into an unlinked file past its bound, whole and in
// order; its memory never grows past the bound by more than a piece, for
// pieces of a line and pieces of a good part of the bound.
TEST(StreamTest, HeldReportSpillsToAnUnlinkedFile) {
  // Bounds at several places between the sizes a string doubles through.
  std::vector<size_t> bounds = {100};
  for (size_t k = 2; k <= 9; ++k) bounds.push_back(k << 19);
  for (size_t bound : bounds) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(bound) + (big ? " big pieces" : " lines"));
      TempTree t;
      std::string want;
      HeldReport r;
      r.memoryBound = bound;
      setenv("TMPDIR", t.Path().c_str(), 1);
      size_t most = 0;     // the most memory the report took
      size_t largest = 0;  // piece
      for (int i = 0; r.inFile < 1000; ++i) {
        std::string piece = "piece " + std::to_string(i) + "\n";
        if (big && i % 7 == 3) piece.insert(0, bound / 8, 'x');
        largest = std::max(largest, piece.size());
        want += piece;
        hold(r, piece);
        most = std::max(most, r.memory.capacity());
      }
      unsetenv("TMPDIR");
      EXPECT_GT(r.inFile, 0u);
      EXPECT_LT(r.memory.size(), bound);
      EXPECT_LE(most, bound + std::max(tuning.reportChunk, largest));
      EXPECT_EQ(file::DirToArray(t.Path()),
                std::vector<std::string>{});  // nothing linked
      EXPECT_TRUE(outputOf(1, [&] { writeHeld(r); }) == want);
    }
  }
}

TEST(StreamTest, HeldReportKeepsInMemoryWhatNoFileTakes) {
  std::string want;
  HeldReport full;  // a file that takes nothing: every write fails with ENOSPC
  full.memoryBound = 10;
  full.fd = open("/dev/full", O_WRONLY);
  HeldReport none;  // no temporary file can be made
  none.memoryBound = 10;
  setenv("TMPDIR", "/nonexistent/wev", 1);
  for (int i = 0; i < 20; ++i) {
    std::string piece = "line " + std::to_string(i) + "\n";
    want += piece;
    hold(full, piece);
    hold(none, piece);
  }
  unsetenv("TMPDIR");
  EXPECT_TRUE(full.noFile);
  EXPECT_TRUE(none.noFile);
  EXPECT_EQ(outputOf(1, [&] { writeHeld(full); }), want);
  EXPECT_EQ(outputOf(1, [&] { writeHeld(none); }), want);
}

// The file part of a held report that can't be read back: nothing of the
// memory part may follow as if the report were whole.
TEST(StreamTest, HeldReportThatCantBeReadBackIsAFailure) {
  HeldReport r;
  r.fd = open("/dev/null", O_WRONLY);  // every read fails
  r.inFile = 100;
  r.memory = "the tail\n";
  EXPECT_EXIT(
      writeHeld(r), testing::ExitedWithCode(2),
      "^[0-9/]+ [0-9:]+ read temporary file in [^:]+: bad file descriptor\n$");
}

// The built binary, default chunks: a stream through a pipe in random write
// sizes prints exactly what the same bytes print as a file on stdin.
TEST(StreamTest, PipeAgreesWithFileEndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string prefix, suffix;
  };
  const Case kCases[] = {
      {"plain", {"ab"}, "", ""},
      {"context across chunks", {"-B=3", "-A=5", "^x"}, "", ""},
      {"wide context",
       {"-B=300", "-A=300", "\xc3\xa9\xc3\xa9\xc3\xa9"},
       "",
       ""},
      {"inverse, case folding", {"-v", "-i", "A"}, "", ""},
      {"long line in the first chunk",
       {"a"},
       std::string(70000, 'a') + "\n",
       ""},
      {"long line in the last chunk", {"a"}, "", std::string(65536, 'a')},
      {"no final LF, CR at the end", {"b"}, "", "ab\r"},
  };
  std::mt19937 rnd(99);
  TempTree t;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.prefix + randomStream(rnd, 2'500'000) + c.suffix;
    t.File("in", text);
    RunResult fromFile = runWev(c.args, {.inputFile = t.At("in")});
    RunOptions opt;
    opt.feed = [&](int fd) {
      std::mt19937 pieces(7);
      writeInPieces(fd, text, pieces, 1 << 20);
    };
    RunResult fromPipe = runWev(c.args, opt);
    EXPECT_EQ(fromPipe.status, fromFile.status);
    EXPECT_EQ(fromPipe.err, fromFile.err);
    ASSERT_EQ(fromPipe.out.size(), fromFile.out.size());
    EXPECT_TRUE(fromPipe.out == fromFile.out);
  }
}

// Writes `lines` lines of 100 bytes; every `every`-th holds "needle".
void feedLines(int fd, size_t lines, size_t every) {
  std::string plain(99, 'x');
  plain += '\n';
  std::string hit = "needle" + std::string(93, 'x') + "\n";
  std::string block;
  for (size_t i = 0; i < lines;) {
    block.clear();
    for (size_t k = 0; k < 10000 && i < lines; ++k, ++i) {
      block += i % every == 0 ? hit : plain;
    }
    std::string_view rest = block;
    while (!rest.empty()) {
      ssize_t w = write(fd, rest.data(), rest.size());
      if (w <= 0) return;
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
}

// The bytes of the report of feedLines(lines, 1) for "needle".
size_t everyLineReportBytes(size_t lines) {
  size_t bytes = 1;  // the block's final LF
  for (size_t n = 1; n <= lines; ++n) {
    // number, ":", span around "needle", the rest of the line, LF
    bytes += 5 + std::to_string(n).size() + 1 + 4 + 1 + 8 + 6 + 4 + 93 + 1;
  }
  return bytes;
}

TEST(PipeMemoryTest, GigabyteWithFewMatches) {
  RunOptions opt;
  opt.feed = [](int fd) { feedLines(fd, 10'737'418, 3'000'000); };  // 1 GiB
  RunResult r = runWev({"needle"}, opt);
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (size_t n = 1; n <= 10'737'418; n += 3'000'000) {
    want += num(static_cast<int>(n), ':') + hl("needle") +
            std::string(93, 'x') + "\n";
  }
  EXPECT_EQ(r.out, want + "\n");
  std::printf("1 GiB piped, 4 matches: peak RSS %ld KiB\n", r.maxRssKb);
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKb, 128 * 1024);
  }
}

TEST(PipeMemoryTest, EveryLineMatchesReportGoesToATemporaryFile) {
  const size_t lines = 2'000'000;  // 200 MB in, some 290 MB of report
  TempTree t;
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "TMPDIR writable"
                          : "TMPDIR missing: kept in memory");
    RunOptions opt;
    opt.feed = [&](int fd) { feedLines(fd, lines, 1); };
    opt.keepOut = 0;
    opt.env = {"TMPDIR=" + (writable ? t.Path() : "/nonexistent/wev")};
    RunResult r = runWev({"needle"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outBytes, everyLineReportBytes(lines));
    std::printf("every line of 200 MB matches: peak RSS %ld KiB\n", r.maxRssKb);
    if (writable && !kSanitized) {
      EXPECT_LT(r.maxRssKb, 128 * 1024);
    }
  }
}

// Windows wider than the bound are built by reading the stream back from
// its copy: they must be what the whole stream gives, over chunk edges, CR
// bytes, stray bytes, unfinished last lines and long lines.
TEST(StreamTest, WideWindowsAgreeWithWholeStream) {
  std::mt19937 rnd(7);
  const Settings kSettings[] = {{false, 5000, 0},
                                {false, 0, 5000},
                                {false, 4097, 12000},
                                {false, INT64_MAX, INT64_MAX}};
  for (int round = 0; round < 24; ++round) {
    std::string text;
    for (int line = 0, n = 6000 + rnd() % 6000; line < n; ++line) {
      text += rnd() % 1500 == 0 ? "a needle" : randomStream(rnd, 1 + rnd() % 6);
      text += rnd() % 7 ? "\n" : "\r\n";
      if (rnd() % 2000 == 0) text += "stray \xff byte\n";
    }
    if (round % 6 == 1) text += "needle without LF";
    if (round % 6 == 2)
      text += std::string(65536, 'b') + "\nneedle\n";  // too long
    if (round % 6 == 3) text.insert(0, "needle first\n");
    apply(kSettings[round % 4]);
    const std::string term = round % 5 == 4 ? "stray|needle" : "needle";
    Matcher m = threadMatcher(buildPattern(term));
    size_t chunk = 1 + rnd() % 3000;
    SCOPED_TRACE(testing::Message() << "round " << round << " chunk " << chunk
                                    << " -B " << before << " -A " << after);
    std::string got = pipedReport(text, m, chunk, round);
    ASSERT_TRUE(got == wholeReport(text, term)) << "reports differ";
  }
  apply({false, 0, 0});
}

// A file that shrinks between the check and the read-back of its wide
// windows (a log rotated by copying and truncating): the report stops after
// the last line it could read back, every line printed as it was, and the
// read error ends it; the run is marked cut short. Never empty lines in
// place of what could not be read.
TEST(StreamTest, WideWindowReadBackShortIsAReadError) {
  TempTree t;
  std::string text;
  // Pieces are read 4 KiB and up to a long line's length more at a time.
  for (int n = 0; n < 30000; ++n)
    text += (n % 5000 == 3 ? "needle " : "line ") + std::to_string(n) + "\n";
  t.File("log", text);
  EXPECT_EXIT(
      {
        TuningFor small([](Tuning& s) {
          s.wideWindowLines = 10;
          s.reportChunk = 500;  // the first part is out before the file shrinks
        });
        apply({false, 0, 200});
        Matcher m = threadMatcher(buildPattern("needle"));
        const std::string whole = wholeReport(text, "needle");
        int fd = open(t.At("log").c_str(), O_RDONLY);
        StreamOptions opt;
        opt.name = "log";
        opt.chunkBytes = 4096;
        std::string got;
        Block block({[&](std::string& part) {
                       if (got.empty() &&
                           truncate(t.At("log").c_str(), 100000) != 0)
                         std::abort();
                       got += part;
                     },
                     nullptr});
        Outcome r = searchWide(fd, m, opt, true, block);
        bool ok = r.error == "read log: file shrank while being read\n" &&
                  lossNoted() && !got.empty() && got.size() < whole.size() &&
                  whole.compare(0, got.size(), got) == 0 &&
                  got.back() == '\n' && got.find("\n\n") == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Whether every line of report is a line of text under its own number
// ("N:", "N-", "N+", colours and highlight taken off) or a separator: what a
// report cut short by a changed file may print, and nothing else.
bool linesAreTheFiles(const std::string& report, const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0, next; pos < text.size(); pos = next) {
    lines.emplace_back(lineAt(text, pos, &next));
  }
  std::string plain = report;
  for (std::string code :
       {std::string(kYellow), std::string(kGreen), std::string(kReset)}) {
    for (size_t at; (at = plain.find(code)) != std::string::npos;)
      plain.erase(at, code.size());
  }
  for (size_t pos = 0, next; pos < plain.size(); pos = next) {
    std::string_view line = lineAt(plain, pos, &next);
    if (line == "--") continue;
    size_t marker = line.find_first_of(":-+");
    if (marker == std::string_view::npos || marker + 1 >= line.size() ||
        line[marker + 1] != ' ') {
      return false;
    }
    size_t n = std::stoul(std::string(line.substr(0, marker)));
    if (n == 0 || n > lines.size() || line.substr(marker + 2) != lines[n - 1])
      return false;
  }
  return true;
}

// The wide-window report of text, written afresh to the file "log" of t and
// searched in pieces of 4 KiB, where change(fd) alters the file once the
// first part of the report is out; *got receives the report.
Outcome wideReportChangedOnce(TempTree& t, const std::string& text,
                              const Matcher& m, bool textOnly,
                              const std::function<void(int fd)>& change,
                              std::string* got) {
  t.File("log", text);
  int fd = open(t.At("log").c_str(), O_RDWR);
  StreamOptions opt;
  opt.name = "log";
  opt.chunkBytes = 4096;
  opt.textOnly = textOnly;
  got->clear();
  Block block({[&](std::string& part) {
                 if (got->empty()) change(fd);
                 *got += part;
               },
               nullptr});
  Outcome r = searchWide(fd, m, opt, true, block);
  close(fd);
  return r;
}

// A wide window's read-back that comes back short at any point, trailing or
// leading context alike: whole lines of the file under their own numbers,
// then the error, and the run marked cut. The file shrinks once the first
// part of the report is out, to each of many lengths.
TEST(StreamTest, WideWindowCutAnywherePrintsOnlyTheFilesLines) {
  TempTree t;
  std::string text;
  for (int n = 0; n < 30000; ++n)
    text += (n % 1700 == 3 ? "needle " : "line ") + std::to_string(n) + "\n";
  t.File("log", text);
  const Settings kSettings[] = {
      {false, 0, 300}, {false, 300, 0}, {false, 300, 300}};
  EXPECT_EXIT(
      {
        TuningFor small([](Tuning& s) {
          s.wideWindowLines = 10;
          s.reportChunk = 500;
        });
        Matcher m = threadMatcher(buildPattern("needle"));
        int bad = 0;
        for (const Settings& set : kSettings) {
          apply(set);
          // Fewer where sanitizers make each search ten times slower.
          for (size_t cut = 20000; cut < text.size();
               cut += kSanitized ? 31991 : 7919) {
            std::string got;
            Outcome r = wideReportChangedOnce(
                t, text, m, false,
                [&](int) {
                  if (truncate(t.At("log").c_str(), cut) != 0) std::abort();
                },
                &got);
            if (r.error != "read log: file shrank while being read\n" ||
                !linesAreTheFiles(got, text)) {
              std::fprintf(
                  stderr, "-B %ld -A %ld cut at %zu: %s[%s]\n",
                  static_cast<long>(before), static_cast<long>(after), cut,
                  r.error.c_str(),
                  got.substr(got.size() > 300 ? got.size() - 300 : 0).c_str());
              ++bad;
            }
          }
        }
        std::exit(bad == 0 && lossNoted() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Lines that all hold "needle", at least `bytes` of them.
std::string matchingLines(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n)
    text += "a needle in line " + std::to_string(n) + "\n";
  return text;
}

// A mapped standard input truncated while it is searched: its report is held
// until every piece is searched, so the error comes alone; where the report
// outgrew what may wait, part of it is out and the status says the run was
// cut. Never a part passed off as the whole.
TEST(StdinTest, MappedInputThatShrinksIsAReadError) {
  TempTree t;
  const std::string text = matchingLines(120u << 20);
  t.File("input", text);
  const std::string error = "read /dev/stdin: file shrank while being read\n";
  int shrank = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    RunOptions opt;
    opt.inputFile = t.At("input");
    // To a file: a report past the bound is out in part, and its end is
    // what tells.
    opt.stdoutFile = t.At("out");
    std::thread cutter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * run));
      truncate(t.At("input").c_str(), 4096);
    });
    RunResult r = runWev({"-A", "2", "needle"}, opt);
    cutter.join();
    ASSERT_EQ(r.err, "");
    std::string out;
    {
      std::ifstream in(t.At("out"), std::ios::binary | std::ios::ate);
      std::streamoff size = in.tellg();
      std::streamoff keep = std::min<std::streamoff>(size, 4096);
      in.seekg(size - keep);
      out.resize(static_cast<size_t>(keep));
      in.read(out.data(), keep);
      if (size > keep) out.insert(0, "[...]");
    }
    if (r.status == 0 && out == error) ++shrank;
    if (out != error) {
      // Finished before the cut, or cut after part of the report was out.
      bool whole = r.status == 0 && out.size() > error.size() &&
                   out.compare(out.size() - 4, 4, "--\n\n") == 0;
      bool cut =
          r.status == 2 && out.size() > error.size() &&
          out.compare(out.size() - error.size(), error.size(), error) == 0;
      EXPECT_TRUE(whole || cut) << r.status << ", ends "
                                << testing::PrintToString(out.substr(
                                       out.size() > 80 ? out.size() - 80 : 0));
    }
    t.File("input", text);
  }
  std::printf("the error alone in %d of 3 runs\n", shrank);
}

// A line too long anywhere in a mapped standard input big enough for
// several searching threads (in the first piece, across the point where one
// piece ends, in the last, as its unended last line) gives the error alone,
// as the same bytes through a pipe do; a line one byte shorter is searched.
TEST(StdinTest, MappedLongLineAnywhereIsTheErrorAlone) {
  TempTree t;
  std::string text;
  for (int n = 0; text.size() < (12u << 20); ++n)
    text +=
        (n % 1000 == 0 ? "a needle " : "a line ") + std::to_string(n) + "\n";
  const struct {
    const char* name;
    double at;  // where the line goes, as a part of the text
    size_t length;
    bool ended;
  } kCases[] = {
      {"first line", 0, kMaxLineBytes, true},
      {"across a third", 1.0 / 3, kMaxLineBytes + 10, true},
      {"across half", 0.5, 3 * kMaxLineBytes, true},
      {"in the last piece", 0.9, kMaxLineBytes, true},
      {"unended last line", 1, kMaxLineBytes, false},
      {"one byte short, across a third", 1.0 / 3, kMaxLineBytes - 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t at = text.rfind('\n', static_cast<size_t>(c.at * text.size()));
    at = at == std::string::npos || c.at == 0 ? 0 : at + 1;
    std::string input = text.substr(0, at) + std::string(c.length, 'x') +
                        (c.ended ? "\n" + text.substr(at) : "");
    t.File("input", input);
    RunOptions mapped;
    mapped.inputFile = t.At("input");
    RunOptions piped;
    piped.input = input;
    const RunResult m = runWev({"needle"}, mapped);
    const RunResult p = runWev({"needle"}, piped);
    EXPECT_EQ(m.status, p.status);
    EXPECT_EQ(m.err, p.err);
    EXPECT_TRUE(m.out == p.out) << whereTheyDiffer(m.out, p.out);
    if (c.length >= kMaxLineBytes) {
      EXPECT_EQ(m.out, "read /dev/stdin: line too long\n");
    } else {
      EXPECT_EQ(m.out.find("line too long"), std::string::npos);
    }
  }
}

// A mapped text's pieces keep their matching lines from the pass that
// counts them, or search again where they match too often to keep them:
// every way, with blocks smaller than a piece and than a line, the report
// is the reference's, windows across pieces and an unended last line
// included.
TEST(StdinTest, MappedPiecesReportWhatTheReferenceDoes) {
  std::mt19937 rnd(11);
  std::string text;
  for (int n = 0; n < 4000; ++n) {
    text += (rnd() % 9 == 0 ? "a needle " : "hay ") + std::to_string(n);
    if (n % 500 == 0) text += std::string(rnd() % 300, 'x');
    text += '\n';
  }
  for (bool ended : {true, false}) {
    const std::string input = ended ? text : text + "last needle";
    struct Case {
      bool inverse;
      int64_t before, after;
    };
    for (Case c : {Case{false, 0, 0}, Case{false, 2, 3}, Case{true, 0, 0}}) {
      // 3 000: fewer pieces than four a thread; 500: the search waits
      // for the report to come within four pieces a thread.
      for (size_t piece : {size_t{3000}, size_t{500}}) {
        for (size_t kept : {size_t{0}, size_t{7}, size_t{1} << 20}) {
          for (size_t block : {size_t{16}, size_t{1000}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message()
                         << "ended " << ended << " -v " << c.inverse << " -B "
                         << c.before << " -A " << c.after << " piece " << piece
                         << " kept " << kept << " block " << block);
            TuningFor small([](Tuning&) {});
            tuning.mappedPiece = piece;
            tuning.mappedHits = kept;
            tuning.hitBlock = block;
            apply({c.inverse, c.before, c.after});
            Matcher m = threadMatcher(buildPattern("needle"));
            std::unique_ptr<RE2> re =
                ref::compile(ref::pattern("needle", false));
            StreamOptions opt;
            opt.threads = 4;
            OrderedOutput out;
            std::string got;
            out.writeTo = [&](std::string_view d) { got += d; };
            ASSERT_TRUE(searchMapped(input, m, opt, out));
            const std::string want =
                ref::report(input, *re, c.before, c.after, c.inverse);
            EXPECT_TRUE(got == want) << whereTheyDiffer(got, want);
          }
        }
      }
    }
  }
}

// A file changed in place between its check and the read-back of its wide
// windows, its size the same: a line break gone (every line number after it
// would be wrong) or a byte that is not text. The report stops before the
// changed piece, with only the file's lines as checked, and says it changed.
TEST(StreamTest, WideWindowReadBackOfAChangedPieceStops) {
  TempTree t;
  std::string text;
  for (int n = 0; n < 30000; ++n)
    text += (n % 1700 == 3 ? "needle " : "line ") + std::to_string(n) + "\n";
  EXPECT_EXIT(
      {
        TuningFor small([](Tuning& s) {
          s.wideWindowLines = 10;
          s.reportChunk = 500;
        });
        apply({false, 300, 300});
        Matcher m = threadMatcher(buildPattern("needle"));
        int bad = 0;
        for (const char* byte : {"x", "\xff"}) {
          // Past the first piece (a read fills up to a long line's length
          // more than the chunk), which is read back before the change.
          for (size_t at = 80000; at < text.size(); at += 24989) {
            const size_t lf = text.find('\n', at);
            std::string got;
            Outcome r = wideReportChangedOnce(
                t, text, m, true,
                [&](int fd) {
                  if (pwrite(fd, byte, 1, lf) != 1) std::abort();
                },
                &got);
            if (r.error != "read log: file changed while being read\n" ||
                !linesAreTheFiles(got, text)) {
              std::fprintf(stderr, "[%s] at %zu: %s\n", byte, lf,
                           r.error.c_str());
              ++bad;
            }
          }
        }
        std::exit(bad == 0 && lossNoted() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Whether report is the first lines of the report of matchingLines for
// "needle" with no context, each whole, and then `end`.
bool everyLineReportPrefix(const std::string& report, const std::string& end) {
  if (report.size() < end.size() ||
      report.compare(report.size() - end.size(), end.size(), end) != 0) {
    return false;
  }
  size_t pos = 0;
  for (int n = 0; pos < report.size() - end.size(); ++n) {
    std::string line = num(n + 1, ':') + "a " + hl("needle") + " in line " +
                       std::to_string(n) + "\n";
    if (report.compare(pos, line.size(), line) != 0) return false;
    pos += line.size();
  }
  return pos == report.size() - end.size();
}

// A mapped standard input that shrinks while its report goes out to a
// reader that stalls (a log rotated by copying and truncating): the report
// runs on in order, whole lines only, to where it was built before the
// shrink; then the error on a line of its own, and the run is marked cut.
// Sizes shrunk so that a few MiB wait; ten runs, each in a child.
TEST(StdinTest, MappedInputThatShrinksUnderAStalledReader) {
  TempTree t;
  const std::string text = matchingLines(24u << 20);
  const std::string error = "read /dev/stdin: file shrank while being read\n";
  for (int run = 0; run < (kSanitized ? 3 : 10); ++run) {
    SCOPED_TRACE(run);
    t.File("input", text);
    EXPECT_EXIT(
        {
          TuningFor small([](Tuning& s) {
            s.waitingBytes = 2 << 20;
            s.parkedBytes = 1 << 20;
            s.mappedPiece = 256 << 10;
          });
          int in = open(t.At("input").c_str(), O_RDONLY);
          int pipeFds[2];
          if (in < 0 || pipe(pipeFds) != 0) std::abort();
          dup2(in, STDIN_FILENO);
          dup2(pipeFds[1], STDOUT_FILENO);
          close(pipeFds[1]);
          std::string got;
          std::thread reader([&] {
            char buf[1 << 16];
            bool cut = false;
            for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
              got.append(buf, static_cast<size_t>(n));
              // The first bytes are out while most wait: the file shrinks
              // now, under threads that are building and waiting.
              if (!cut && truncate(t.At("input").c_str(), 12 << 20) != 0)
                std::abort();
              cut = true;
            }
          });
          Matcher m = threadMatcher(buildPattern("needle"));
          stdInSearch(m);
          int null = open("/dev/null", O_WRONLY);
          dup2(null, STDOUT_FILENO);  // the reader's end of file
          reader.join();
          bool ok = lossNoted() && everyLineReportPrefix(got, error);
          if (!ok) {
            std::fprintf(
                stderr, "%zu bytes, ends [%s]\n", got.size(),
                got.substr(got.size() > 200 ? got.size() - 200 : 0).c_str());
          }
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// A mapped standard input whose report outgrows memory where no temporary
// file can be made: the report held back until the end is let out instead
// of waiting for room that never comes.
TEST(StdinTest, MappedReportPastMemoryWithoutTemporaryFiles) {
  TempTree t;
  const std::string text = matchingLines(12u << 20);
  t.File("input", text);
  RunOptions opt;
  opt.inputFile = t.At("input");
  const RunResult want = runWev({"-A", "1", "needle"}, opt);
  ASSERT_EQ(want.status, 0);
  ASSERT_GT(want.out.size(), 16u << 20);
  opt.env = {"TMPDIR=/nonexistent/wev"};
  const RunResult r = runWev({"-A", "1", "needle"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == want.out)
      << r.out.size() << " bytes, want " << want.out.size();
}

// A pipe of 300 MB with one match at its start and windows as wide as they
// go: the window is the whole stream, yet memory stays a few pieces.
TEST(PipeMemoryTest, WidestWindowsFollowTheReport) {
  const std::string filler = "filler line of text here, nothing to see";
  const size_t fillers = 300'000'000 / (filler.size() + 1);
  RunOptions opt;
  opt.feed = [&](int fd) {
    std::string block = "needle\n";
    for (size_t i = 0; i < fillers;) {
      for (size_t k = 0; k < 20000 && i < fillers; ++k, ++i)
        block += filler + "\n";
      std::string_view rest = block;
      while (!rest.empty()) {
        ssize_t w = write(fd, rest.data(), rest.size());
        if (w <= 0) return;
        rest.remove_prefix(static_cast<size_t>(w));
      }
      block.clear();
    }
  };
  opt.keepOut = 0;
  RunResult r =
      runWev({"-A", "9223372036854775807", "-B=3000000", "needle"}, opt);
  EXPECT_EQ(r.status, 0);
  size_t bytes =
      (num(1, ':') + hl("needle") + "\n").size() + 3 + 1;  // "--", last LF
  for (size_t n = 2; n <= fillers + 1; ++n) {
    bytes += 5 + std::to_string(n).size() + 1 + 4 + 1 + filler.size() + 1;
  }
  EXPECT_EQ(r.outBytes, bytes);
  std::printf("300 MB piped, -A max -B=3000000: peak RSS %ld KiB\n",
              r.maxRssKb);
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKb, 128 * 1024);
  }
}

// Writes a file of `lines` 100-byte lines, every `every`-th a needle line,
// as feedLines writes them to a pipe.
void writeLinesFile(const std::string& path, size_t lines, size_t every) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  feedLines(fd, lines, every);
  close(fd);
}

// Two text files of 600 MB in a tree: searched in pieces, whatever their size
// the memory stays that of the pieces in flight and the held report's bound.
TEST(TreeMemoryTest, TwoBigFilesAreReadInPieces) {
  TempTree t;
  const size_t lines = 6'000'000;
  writeLinesFile(t.At("a.log"), lines, 2'000'000);
  ASSERT_EQ(link(t.At("a.log").c_str(), t.At("b.log").c_str()), 0);
  RunOptions opt;
  opt.cwd = t.Path();
  RunResult r = runWev({"needle"}, opt);
  EXPECT_EQ(r.status, 0);
  std::string block;
  for (size_t n = 1; n <= lines; n += 2'000'000) {
    block += num(static_cast<int>(n), ':') + hl("needle") +
             std::string(93, 'x') + "\n";
  }
  EXPECT_EQ(r.out, name("a.log") + block + "\n" + name("b.log") + block + "\n");
  std::printf("two 600 MB files, few matches: peak RSS %ld KiB\n", r.maxRssKb);
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKb, 128 * 1024);
  }

  // Every line but a few selected: the report of each file (some 670 MB)
  // waits in a temporary file until its file is known to be text.
  opt.keepOut = 0;
  opt.env = {"TMPDIR=" + t.Path()};
  r = runWev({"-v", "needle"}, opt);
  EXPECT_EQ(r.status, 0);
  size_t perFile = 1;  // the block's final LF
  for (size_t n = 1; n <= lines; ++n) {
    if ((n - 1) % 2'000'000 != 0)
      perFile += 5 + std::to_string(n).size() + 1 + 4 + 1 + 99 + 1;
  }
  EXPECT_EQ(r.outBytes,
            name("a.log").size() + name("b.log").size() + 2 * perFile);
  std::printf("two 600 MB files, -v: peak RSS %ld KiB\n", r.maxRssKb);
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKb, 128 * 1024);
  }
}

// Names alone need no context window: -l with an -A that reaches the end of
// a big file whose first line matches keeps the memory of a plain -l.
TEST(TreeMemoryTest, NamesAloneKeepNoWindow) {
  TempTree t;
  writeLinesFile(t.At("a.log"), 800'000, 1'000'000);  // 80 MB, line 1 matches
  RunOptions opt;
  opt.cwd = t.Path();
  RunResult plain = runWev({"-l", "needle"}, opt);
  RunResult wide = runWev({"-l", "-A", "9999999999", "needle"}, opt);
  EXPECT_EQ(plain.out, name("a.log"));
  EXPECT_EQ(wide.out, plain.out);
  EXPECT_EQ(wide.status, 0);
  std::printf("-l: peak RSS %ld KiB; -l -A 9999999999: %ld KiB\n",
              plain.maxRssKb, wide.maxRssKb);
  if (!kSanitized) {
    EXPECT_LT(wide.maxRssKb, plain.maxRssKb * 2);
  }
}

// What only the whole block knows, told by every sink that built part of
// it: how many lines were selected and the last line number printed, the
// same for the whole file, the chunks of a stream, a mapped text's pieces
// searched by several threads and wide windows read back, and the same as
// the reference says.
TEST(StreamTest, BlockKnowsItsSelectedLinesAndLastLineOverEveryPath) {
  std::mt19937 rnd(7);
  std::string text;
  for (int n = 0; n < 3000; ++n) {
    text += rnd() % 7 == 0 ? "x needle " + std::to_string(n) + "\n"
                           : "hay " + std::to_string(n) + "\n";
  }
  TempTree t;
  t.File("f", text);
  const std::string path = t.At("f");
  struct Case {
    bool inverse;
    int64_t before, after;
  };
  for (Case c : {Case{false, 0, 0}, Case{false, 2, 3}, Case{true, 0, 0},
                 Case{false, 0, 5000}}) {
    SCOPED_TRACE(testing::Message() << "-v " << c.inverse << " -B " << c.before
                                    << " -A " << c.after);
    TuningFor small([](Tuning& s) {
      s.streamChunk = 1000;
      s.mappedPiece = 2000;
      s.wideWindowLines = 100;
    });
    inverse = c.inverse;
    before = c.before;
    after = c.after;
    Matcher m = threadMatcher(buildPattern("needle"));
    std::unique_ptr<RE2> re = ref::compile(ref::pattern("needle", false));
    const std::vector<std::string_view> lines = ref::lines(text);
    uint64_t want = 0, last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (ref::selected(*re, lines[i]) == c.inverse) continue;
      ++want;
      last = std::min<uint64_t>(lines.size(), i + 1 + after);
    }
    ASSERT_GT(want, 0u);
    auto drop = [](std::string&) {};
    auto dropHeld = [](std::string&, HeldReport&) {};
    auto check = [&](const char* path_, const Block& block) {
      SCOPED_TRACE(path_);
      EXPECT_EQ(block.selectedLines(), want);
      EXPECT_EQ(block.lastLine(), last);
    };
    StreamOptions opt;
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (wideWindows()) {
      Block block({drop, dropHeld});
      opt.block = &block;
      block.end(searchWide(fd, m, opt, true, block));
      check("wide", block);
    } else {
      {
        Block block({drop, dropHeld});
        Sink sink(&block, drop);
        ReadBuffer buf;
        Outcome r = searchFile(fd, path, m, buf, &sink, -1, true);
        block.end(r, sink);
        check("whole", block);
      }
      {
        lseek(fd, 0, SEEK_SET);
        Block block({drop, dropHeld});
        opt.block = &block;
        opt.threads = 3;
        opt.chunkBytes = 1000;
        Release report(block);
        report.end(searchStream(fd, m, opt, report));
        check("stream", block);
      }
      {
        Block block({drop, dropHeld});
        opt.block = &block;
        opt.threads = 4;
        OrderedOutput out;
        out.writeTo = [](std::string_view) {};
        searchMapped(text, m, opt, out);
        block.end({});
        check("mapped", block);
      }
    }
    close(fd);
  }
}

}  // namespace
