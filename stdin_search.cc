// Standard-input mode. Tested by tests/e2e_test.cc and tests/stream_test.cc.
#include "stdin_search.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "file/short_reads.h"
#include "lines.h"
#include "mapped_search.h"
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
  // A mapping's pages are filled by the file system's reads: where a short
  // one need not be the end (FUSE, network and pseudo-file systems), a page
  // filled short is the file's end to the kernel, and the rest of the file
  // would be lost, so such a file is read to its end instead.
  if (!file::ShortReadIsEnd(STDIN_FILENO)) return false;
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

// The mapping being searched, for the handler of SIGBUS, and whether the
// file behind it shrank.
const char* mappedStart = nullptr;
size_t mappedBytes = 0;
std::atomic<bool> mappedShrank{false};
constexpr char kShrank[] = "read /dev/stdin: file shrank while being read\n";

// A mapped file that shrinks under us turns reads past its new end into
// SIGBUS. The handler only notes it and puts zero pages where the lost ones
// were, from the faulting page to the mapping's end, so the read that met
// it, and every later one, goes on: the search then drops what it builds
// (StreamOptions::changed) and reports the shrink as a read error. Nothing
// here writes, locks, allocates or jumps.
void onSigbus(int, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (at < mappedStart || at >= mappedStart + mappedBytes) {
    // Not ours: the default action takes it when the access is made again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    return;
  }
  mappedShrank.store(true);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char* from = const_cast<char*>(mappedStart) +
               (static_cast<size_t>(at - mappedStart) & ~(page - 1));
  size_t len = static_cast<size_t>(mappedStart + mappedBytes - from);
  if (mmap(from, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
           0) == MAP_FAILED) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);  // no way on: the signal ends us
  }
}

void catchShrinking(const MappedInput& in) {
  mappedShrank.store(false);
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
// meanwhile prints its error alone, or, once part of the report is out,
// after the last of the report that was built before the shrink.
void reportMapped(std::string_view text, const Matcher& m) {
  OrderedOutput ordered;
  ordered.gated = true;
  Block block(stdinOut());
  StreamOptions opt;
  opt.block = &block;
  opt.threads = std::clamp<size_t>(usableCores(), 1, tuning.mappedThreads);
  opt.changed = &mappedShrank;
  const bool searched = searchMapped(text, m, opt, ordered);
  Outcome r;
  if (mappedShrank.load()) {
    r.error = kShrank;
    // Held whole, it is dropped with `ordered`: the error comes alone.
    // Otherwise part of the report is out, and the run was cut.
    if (!ordered.gated) noteLoss();
  } else if (!searched) {
    // The zero pages in place of lost ones are no long line: checked first.
    StreamText st;
    st.end = LineEnd::TooLong;
    r.error = streamError("/dev/stdin", st) + "\n";
  }
  if (!ordered.gated || r.error.empty()) openGate(ordered);
  block.end(r);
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
  Release report(block);
  report.end(searchStream(fd, m, opt, report));
}

void stdInSearch(const Matcher& m) {
  MappedInput in;
  if (!mapStdin(&in)) {
    streamSearch(STDIN_FILENO, m);
    return;
  }
  catchShrinking(in);
  // Leave the offset where the search stopped reading, not at the end of a
  // file that may have grown since: what was added is the next reader's.
  lseek(STDIN_FILENO, in.end, SEEK_SET);
  reportMapped(in.text, m);
  munmap(in.base, in.mapped);
}
