// The search of a mapped text in pieces. Tested by tests/stream_test.cc and
// tests/e2e_test.cc.
#include "mapped_search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "chunk_report.h"
#include "lines.h"
#include "parallel.h"

namespace {

// Where a mapped text's chunks start: each at the line after a point, no
// further on than a long line's length. False where there is a long line.
bool cutMapped(std::string_view text, std::vector<size_t>* bounds) {
  // Pieces of one size whatever the threads, so that as many matching
  // lines fit in a piece's kept ones (tuning.mappedHits) on any machine.
  const size_t pieces = std::max<size_t>(text.size() / tuning.mappedPiece, 1);
  *bounds = {0};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = text.size() / pieces * k;
    size_t span = std::min(text.size() - at, kMaxLineBytes);
    const void* lf = std::memchr(text.data() + at, '\n', span);
    if (!lf && span == kMaxLineBytes) return false;
    size_t start =
        lf ? static_cast<const char*>(lf) - text.data() + 1 : text.size();
    if (start > bounds->back() && start < text.size()) bounds->push_back(start);
  }
  bounds->push_back(text.size());
  return true;
}

// What the threads of a mapped text share: which chunks are taken, found,
// numbered and reported.
struct MappedWork {
  MappedWork(size_t pieces, size_t threads)
      : found(pieces, false), ahead(threads * 4) {}
  std::mutex mu;
  std::condition_variable moved;  // a chunk was found, or its report begun
  std::vector<bool> found;
  // Chunks are found at most this far ahead of the report, whose hits are
  // held until it.
  const size_t ahead;
  size_t toFind = 0, numbered = 0, toReport = 0;
  uint64_t lines = 0;  // in the chunks numbered
};

// Each chunk's first line number comes from counting the chunks before it.
// A thread counts a chunk's lines and finds its matching lines in the one
// pass (findHits), so that its report reads only the lines it prints (past
// the first tuning.mappedHits, it searches on). The chunks whose first line
// numbers are known are reported first, in order, so that their reports
// are built while later chunks are still searched.
void mappedWorker(Stream& s, MappedWork& w, const std::string& pattern) {
  const size_t pieces = s.chunks.size();
  Matcher m = threadMatcher(pattern);
  ChunkSink out(s);
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.toReport < w.numbered) {
      Chunk& c = *s.chunks[w.toReport++];
      // One more chunk may be found, or, once all are reported or being
      // reported, every waiter leaves.
      if (w.toReport == pieces) {
        w.moved.notify_all();
      } else {
        w.moved.notify_one();
      }
      lock.unlock();
      {
        ItemOutput item(s.out, c.number);
        reportChunk(s, c, m, item, out);
      }
      lock.lock();
    } else if (w.toFind < std::min(pieces, w.toReport + w.ahead)) {
      const size_t k = w.toFind++;
      Chunk& c = *s.chunks[k];
      lock.unlock();
      // Nothing needs the last chunk's count, nor any under -l.
      uint64_t* count = k + 1 < pieces && !s.namesOnly ? &c.lines : nullptr;
      if (!s.namesOnly) {
        findHits(c.text, m, tuning.mappedHits, &c.found, count);
        c.foundAhead = true;
      }
      lock.lock();
      w.found[k] = true;
      // A waiter for each chunk that may now be reported: waking them all
      // at each step had them queue on the lock.
      for (; w.numbered < pieces && w.found[w.numbered]; ++w.numbered) {
        s.chunks[w.numbered]->firstIndex = w.lines;
        w.lines += s.chunks[w.numbered]->lines;
        w.moved.notify_one();
      }
    } else if (w.toReport == pieces) {
      return;
    } else {
      w.moved.wait(lock);
    }
  }
}

}  // namespace

bool searchMapped(std::string_view text, const Matcher& m,
                  const StreamOptions& opt, OrderedOutput& out) {
  const size_t threads = std::max<size_t>(opt.threads, 1);
  std::vector<size_t> bounds;
  if (!cutMapped(text, &bounds)) return false;
  const size_t pieces = bounds.size() - 1;
  Stream s(out);
  s.namesOnly = opt.namesOnly;
  s.block = opt.block;
  s.textChanged = opt.changed;
  for (size_t k = 0; k < pieces; ++k) {
    auto& c = s.chunks.emplace_back(std::make_unique<Chunk>());
    c->text = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
    c->number = k;
  }
  const size_t workers = std::min(threads, pieces);
  s.read = pieces;
  s.ended = true;  // every chunk is there: no window waits
  MappedWork work(pieces, workers);
  // A long line anywhere is the error alone: looked for first, a window's
  // last LF at a time, every line lying in one chunk, by the threads that
  // then search (starting threads twice took longer than the look).
  std::atomic<size_t> next{0};
  std::atomic<bool> longLine{false};
  size_t looked = 0;  // chunks, under work.mu
  auto worker = [&] {
    for (size_t k; (k = next.fetch_add(1)) < pieces;) {
      size_t from = 0;
      const Chunk& c = *s.chunks[k];
      if (!longLine && findLongLine(c.text.data(), c.text.size(), &from)) {
        longLine = true;
      }
      std::lock_guard lock(work.mu);
      if (++looked == pieces) work.moved.notify_all();
    }
    {
      std::unique_lock lock(work.mu);
      work.moved.wait(lock, [&] { return looked == pieces; });
    }
    if (!longLine) mappedWorker(s, work, m.re->pattern());
  };
  if (workers == 1) {
    worker();
  } else {
    runThreads(workers, worker, true);
  }
  if (longLine) return false;
  return true;
}
