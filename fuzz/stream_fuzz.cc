// Random text through every path that cuts it, at sizes from one byte up:
// the pipe stream's chunks (searched by the reader or by threads) into a held
// report whose memory bound is a few bytes, the wide-window read-back of a
// pipe and of a file, a mapped text's pieces (their matching lines found
// ahead in blocks of a few bytes, a few of them kept), and a big file's
// pieces in directory mode. Each report is byte-identical to the report of
// the whole text at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dir_search.h"
#include "mapped_search.h"
#include "matcher.h"
#include "ordered_output.h"
#include "report.h"
#include "settings.h"
#include "sink.h"
#include "stream.h"
#include "tests/whole_report.h"
#include "tuning.h"
#include "wide_window.h"

namespace {

const char* const kTerms[] = {"a",     "ab",   "b$",   "^a",  "^$",
                              "x|b",   "[^a]", "\\w+", "a*",  "\xc3\xa9",
                              "(?i)A", ".",    "\\bx", "b\\s"};
// Text is drawn from these, so that lines match, or not, often.
const char* const kPieces[] = {"a",        "b",    "ab",   "x",    " ",
                               "\n",       "\n",   "\n",   "\r\n", "\r",
                               "\xc3\xa9", "\xff", "aaaa", "\n\n"};

size_t sizeOf(uint8_t b) {
  static const size_t kSizes[] = {1, 2, 3, 7, 64, 4096, 65536};
  return b < 0xe0 ? 1 + b % 48 : kSizes[b % (sizeof kSizes / sizeof *kSizes)];
}

// A pipe holding text, written by a thread where it would not fit.
struct Pipe {
  int fd[2];
  std::thread writer;
  explicit Pipe(const std::string& text) {
    if (pipe(fd) != 0) std::abort();
    auto write_all = [this, &text] {
      for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd[1], text.data() + done, text.size() - done);
        if (n <= 0) break;  // the reader stopped early and closed its end
        done += static_cast<size_t>(n);
      }
      close(fd[1]);
    };
    if (text.size() < 60000) {
      write_all();
    } else {
      writer = std::thread(write_all);
    }
  }
  ~Pipe() {
    close(fd[0]);
    if (writer.joinable()) writer.join();
  }
};

std::string streamed(const std::string& text, const Matcher& m, size_t threads,
                     size_t bound) {
  Pipe p(text);
  StreamOptions opt;
  opt.threads = threads;
  std::string got;
  auto collect = [&](std::string& part) { got += part; };
  Block block(
      {collect, [&](std::string&, HeldReport& h) { takeHeld(h, collect); }});
  opt.block = &block;
  Release report(block, bound);
  report.end(searchStream(p.fd[0], m, opt, report));
  return got;
}

std::string mapped(const std::string& text, const Matcher& m, size_t threads) {
  StreamOptions opt;
  opt.threads = std::max<size_t>(threads, 1);
  std::string got;
  Block block({[&](std::string& part) { got += part; }, nullptr});
  opt.block = &block;
  OrderedOutput out;
  out.writeTo = [&](std::string_view data) { got.append(data); };
  if (!searchMapped(text, m, opt, out))
    return "read /dev/stdin: line too long\n";
  block.end({});
  return got;
}

std::string readBack(int fd, const Matcher& m, bool seekable) {
  StreamOptions opt;
  std::string got;
  Block block({[&](std::string& part) { got += part; }, nullptr});
  Outcome r = searchWide(fd, m, opt, seekable, block);
  if (!r.error.empty()) return r.error;
  block.end(r);
  return got;
}

std::string inDirectoryMode(const std::string& path, const Matcher& m) {
  OrderedOutput out;
  std::string got;
  out.writeTo = [&](std::string_view data) { got.append(data); };
  ReadBuffer buf;
  processFile(path, 0, m, buf, out, FileId{});
  return got;
}

void fail(const char* what, const std::string& term, const std::string& want,
          const std::string& got) {
  std::fprintf(stderr,
               "%s: term [%s] -v %d -i %d -l %d -B %lld -A %lld\n"
               "want [%s]\ngot  [%s]\n",
               what, term.c_str(), inverse, insensitive, fileNameOnly,
               static_cast<long long>(before), static_cast<long long>(after),
               want.c_str(), got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  signal(SIGPIPE, SIG_IGN);
  const Tuning saved = tuning;
  SettingsScope scope;
  inverse = data[0] & 1;
  insensitive = data[0] & 2;
  fileNameOnly = data[0] & 4;
  before = inverse ? 0 : data[1] % 6;
  after = inverse ? 0 : (data[1] >> 4) % 6;
  // Wide windows are the read-back's: from one line on, when asked.
  tuning.wideWindowLines = data[0] & 8 ? data[1] >> 7 : saved.wideWindowLines;
  tuning.bigFileChunk = sizeOf(data[3]);
  tuning.fileHeld = tuning.streamHeld = tuning.wideCopyHeld = data[4] % 64;
  tuning.reportChunk = 1 + data[5] % 100;
  const size_t threads = (data[5] >> 4) % 4;
  std::string term = kTerms[(data[0] >> 4) % (sizeof kTerms / sizeof *kTerms)];

  // A stray byte makes a file not text, which directory mode skips: only
  // now and then.
  const bool stray = data[5] & 0x80;
  std::string text;
  for (size_t i = 6; i < size; ++i) {
    std::string_view piece =
        kPieces[data[i] % (sizeof kPieces / sizeof *kPieces)];
    text += piece == "\xff" && !stray ? "b" : piece;
  }
  // A line at the limit or just under it, somewhere, now and then: its
  // report is slow to build.
  if ((data[0] & 0xc0) == 0xc0 && (data[5] & 0x40) && (data[4] & 0x80)) {
    size_t at = text.empty() ? 0 : data[size - 1] * 7 % text.size();
    at = text.rfind('\n', at) == std::string::npos ? 0
                                                   : text.rfind('\n', at) + 1;
    size_t length = kMaxLineBytes - 2 + data[size - 1] % 3;
    text.insert(at, std::string(length, 'z') + "\n");
    // Terms that match every byte would make it tens of thousands of
    // highlights: the report's own tests build those.
    if (term == "." || term == "[^a]" || term == "a*") term = "ab";
  }
  // No final LF, sometimes.
  if ((data[0] & 0x30) == 0x30 && !text.empty() && text.back() == '\n')
    text.pop_back();

  // A handful of chunks a stream: each is handed from thread to thread, and
  // a hand-off costs more than searching a few lines.
  tuning.streamChunk = std::max(sizeOf(data[2]), text.size() / 8);
  // A few dozen read-backs of a held report at most: the syscalls are slow.
  tuning.heldReadSize = std::max<size_t>(1 + data[4] % 7, text.size() / 16);

  Matcher m;
  std::string error;
  // One path an input: each is held to the whole text, and a run stays
  // quick enough for thousands a second.
  const int path = data[5] & 3;
  if (path != 3) fileNameOnly = false;  // -l is directory mode's
  if (compileMatcher(buildPattern(term), &m, &error)) {
    const std::string want = wholeReport(text, term);
    if (path == 0) {
      const std::string got = streamed(text, m, threads, tuning.streamHeld);
      if (got != want) fail("stream", term, want, got);
    } else if ((path == 1 || path == 2) && (inverse || (data[2] & 0x80))) {
      // Windows of -B and -A are the read-backs'; a mapped text takes the
      // rest of these inputs.
      tuning.mappedPiece = 1 + data[3] % 64;
      tuning.hitBlock = 1 + data[4] % 100;
      tuning.mappedHits = data[2] % 8;
      const std::string got = mapped(text, m, threads);
      if (got != want) fail("mapped", term, want, got);
    } else if (path == 1) {
      Pipe p(text);
      const std::string back = readBack(p.fd[0], m, false);
      if (back != want) fail("pipe read back", term, want, back);
    } else {
      int fd = memfd_create("stream", 0);
      if (write(fd, text.data(), text.size()) !=
          static_cast<ssize_t>(text.size()))
        std::abort();
      lseek(fd, 0, SEEK_SET);
      if (path == 2) {
        const std::string back = readBack(fd, m, true);
        if (back != want) fail("file read back", term, want, back);
      } else if (path == 3) {
        // A big file's pieces in directory mode, against the file held whole.
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        tuning.bigFileBytes = saved.bigFileBytes;
        const std::string whole = inDirectoryMode(name, m);
        tuning.bigFileBytes = 0;
        const std::string pieces = inDirectoryMode(name, m);
        if (pieces != whole) fail("pieces", term, whole, pieces);
      }
      close(fd);
    }
  }
  return 0;
}
