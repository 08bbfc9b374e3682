// Standard-input mode. Tested by tests/e2e_test.cc and tests/stream_test.cc.
#include "stdin_search.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "lines.h"
#include "ordered_output.h"
#include "parallel.h"
#include "report.h"
#include "sink.h"
#include "stream.h"
#include "tuning.h"
#include "wide_window.h"
#include "write_out.h"

namespace {

// Standard input when it is a regular file: mapped instead of copied, and
// read from its current offset.
struct MappedInput {
  void* base = nullptr;
  size_t mapped = 0;
  std::string_view text;
  off_t end = 0;  // the file offset just past text
};

bool mapStdin(MappedInput* in) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (offset < 0 || offset >= st.st_size) return false;
  off_t start = offset - offset % sysconf(_SC_PAGESIZE);
  size_t len = static_cast<size_t>(st.st_size - start);
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, STDIN_FILENO, start);
  if (p == MAP_FAILED) return false;
  madvise(p, len, MADV_SEQUENTIAL);
  in->base = p;
  in->mapped = len;
  in->text = std::string_view(static_cast<const char*>(p) + (offset - start),
                              static_cast<size_t>(st.st_size - offset));
  in->end = st.st_size;
  return true;
}

// The mapping being searched, and the output of its report, for the
// handler of SIGBUS.
const char* mappedStart = nullptr;
size_t mappedBytes = 0;
const OrderedOutput* mappedOutput = nullptr;

// A mapped file that shrinks under us turns reads past its new end into
// SIGBUS: report it like a failed read, once, and stop. Alone, the report
// held back, it is a read error as any other; after part of the report,
// the run was cut short.
void onSigbus(int, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (at < mappedStart || at >= mappedStart + mappedBytes) {
    // Not ours: the default action takes it when the access is made again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    return;
  }
  // Several threads may meet the shrink at once: one says so.
  static std::atomic<bool> told{false};
  if (told.exchange(true)) {
    for (;;) pause();
  }
  static const char kMsg[] = "read /dev/stdin: file shrank while being read\n";
  ssize_t ignored = write(STDOUT_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
  _exit(mappedOutput && mappedOutput->wrote.load() ? 2 : 0);
}

void catchShrinking(const MappedInput& in) {
  mappedStart = static_cast<const char*>(in.base);
  mappedBytes = in.mapped;
  struct sigaction sa = {};
  sa.sa_sigaction = onSigbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

// Standard input's block goes straight out; it has no name line.
Block::Out stdinOut() {
  return {[](std::string& text) { writeOut(text); },
          [](std::string&, HeldReport& held) { writeHeld(held); }};
}

// The report of a mapped text, built by several threads on line-aligned
// pieces of a large one and written in order. Nothing is written until every
// piece is searched, unless what waits reaches its bound: a text that
// shrinks meanwhile prints its error alone.
void reportMapped(std::string_view text, const std::string& pattern) {
  size_t threads = std::clamp<size_t>(usableCores(), 1, tuning.mappedThreads);
  size_t pieces =
      text.size() < 2 * tuning.mappedPiece
          ? 1
          : std::min(threads * 4, text.size() / tuning.mappedPiece + 1);
  std::vector<size_t> bounds{0};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = text.size() / pieces * k;
    const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
    size_t start =
        lf ? static_cast<const char*>(lf) - text.data() + 1 : text.size();
    if (start > bounds.back() && start < text.size()) bounds.push_back(start);
  }
  bounds.push_back(text.size());
  pieces = bounds.size() - 1;

  // Each piece's first line number comes from counting the pieces before it.
  std::vector<uint64_t> firstIndex(pieces + 1, 0);
  std::atomic<size_t> nextPiece{0};
  size_t workers = std::min(threads, pieces);
  auto run = [&](const std::function<void()>& worker) {
    if (workers == 1) {
      worker();
    } else {
      runThreads(workers, worker);
    }
  };
  if (pieces > 1)
    run([&] {
      for (size_t k; (k = nextPiece.fetch_add(1)) < pieces;) {
        firstIndex[k + 1] =
            countLines(text.data() + bounds[k], bounds[k + 1] - bounds[k]);
      }
    });
  for (size_t k = 0; k < pieces; ++k) firstIndex[k + 1] += firstIndex[k];

  OrderedOutput ordered;
  ordered.gated = true;
  mappedOutput = &ordered;
  Block block(stdinOut());
  nextPiece = 0;
  run([&] {
    Matcher m = threadMatcher(pattern);
    for (size_t k; (k = nextPiece.fetch_add(1)) < pieces;) {
      ItemOutput item(ordered, k);
      Sink sink(&block, [&](std::string& t) { emit(item, t); });
      reportText(text, bounds[k], bounds[k + 1], firstIndex[k], m, sink);
      emit(item, sink.text);
    }
  });
  openGate(ordered);
  block.end({});
  mappedOutput = nullptr;
}

}  // namespace

void streamSearch(int fd, const Matcher& m) {
  widenPipe(fd);
  Block block(stdinOut());
  StreamOptions opt;
  opt.block = &block;
  if (wideWindows()) {
    block.end(searchWide(fd, m, opt, false, block));
    return;
  }
  opt.threads = std::clamp<size_t>(usableCores(), 1, tuning.streamThreads);
  HeldReport held;
  Outcome r = searchStream(fd, m, opt, held);
  block.end(r, &held);
}

void stdInSearch(const Matcher& m) {
  MappedInput in;
  if (!mapStdin(&in)) {
    streamSearch(STDIN_FILENO, m);
    return;
  }
  catchShrinking(in);
  StreamText st;
  st.text = in.text;
  size_t from = 0;
  if (findLongLine(in.text.data(), in.text.size(), &from)) {
    st.end = LineEnd::TooLong;
    st.text = in.text.substr(0, from);
  }
  // Leave the offset where the search stopped reading, not at the end of a
  // file that may have grown since: what was added is the next reader's.
  lseek(STDIN_FILENO, in.end, SEEK_SET);
  if (st.end != LineEnd::Eof) {
    Outcome r;
    r.error = streamError("/dev/stdin", st) + "\n";
    Block(stdinOut()).end(r);
  } else {
    reportMapped(st.text, m.re->pattern());
  }
  munmap(in.base, in.mapped);
}
