// Standard-input mode. Tested by tests/e2e_test.cc and tests/stream_test.cc.
#include "stdin_search.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lines.h"
#include "ordered_output.h"
#include "parallel.h"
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

// The report of a mapped text, built by several threads on chunks of a
// large one and written in order. Nothing is written until every chunk is
// searched, unless what waits reaches its bound: a text that shrinks
// meanwhile prints its error alone.
void reportMapped(std::string_view text, const Matcher& m) {
  OrderedOutput ordered;
  ordered.gated = true;
  mappedOutput = &ordered;
  Block block(stdinOut());
  StreamOptions opt;
  opt.block = &block;
  opt.threads = std::clamp<size_t>(usableCores(), 1, tuning.mappedThreads);
  searchMapped(text, m, opt, ordered);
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
    reportMapped(st.text, m);
  }
  munmap(in.base, in.mapped);
}
