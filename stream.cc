// The chunk engine. Tested by tests/stream_test.cc.
#include "stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "file/file.h"
#include "finder.h"
#include "lines.h"
#include "ordered_output.h"
#include "parallel.h"
#include "report.h"
#include "settings.h"

namespace {

struct Chunk {
  std::unique_ptr<char[]> buf;  // none for a mapped text's chunk
  std::string_view text;  // whole lines: every one ends in LF but the last's
  uint64_t number = 0;
  uint64_t firstIndex = 0;
  uint64_t lines = 0;
  bool finished = false;
  // A mapped text's chunk: its matching lines (the first of them, where
  // they are many), found while its lines were counted.
  FoundLines found;
  bool foundAhead = false;
};

// What the reader and the searching workers share. Chunks are searched in
// any order, and their reports go through an ordered output (into the held
// report, for a stream read). A chunk is kept until every chunk up to it is
// finished and no unfinished chunk's -B window can reach back into it.
struct Stream {
  explicit Stream(OrderedOutput& o) : out(o) {}
  std::mutex mu;
  std::condition_variable moved;  // a chunk was read, taken or finished
  std::deque<std::unique_ptr<Chunk>> chunks;  // chunks[0] is number `base`
  uint64_t base = 0;
  uint64_t read = 0;      // chunks read
  uint64_t lines = 0;     // lines in them
  uint64_t toSearch = 0;  // the next chunk for a worker
  uint64_t done = 0;      // chunks 0 .. done-1 are finished
  bool ended = false;     // the reader has stopped
  bool failed = false;    // ... on an error: nothing is printed but it
  size_t waiting = 0;     // workers that wait for -A lines still unread
  size_t maxAhead = 4;    // chunks read but not finished, normally
  std::vector<std::unique_ptr<Chunk>> spare;
  OrderedOutput& out;
  Block* block = nullptr;
  bool namesOnly = false;  // only whether some line matches
  std::atomic<bool> hasMatch{false};
  bool inReader = false;  // the reader searches the chunks itself
  const std::atomic<bool>* textChanged = nullptr;  // StreamOptions::changed
};

Chunk* chunkAt(Stream& s, uint64_t n) { return s.chunks[n - s.base].get(); }

Chunk* lockedChunkAt(Stream& s, uint64_t n) {
  std::lock_guard lock(s.mu);
  return chunkAt(s, n);
}

// The chunks as parts a window walks: those a window reaches are kept until
// it is built, and the reader only adds more.
TextParts chunkParts(Stream& s) {
  return {[&s](size_t k) { return lockedChunkAt(s, k)->text; },
          [&s](size_t k) {
            std::lock_guard lock(s.mu);
            return k < s.read;
          },
          nullptr};
}

// Whether the chunks read after c hold every -A line its windows need.
bool afterLinesRead(const Stream& s, const Chunk& c) {
  // Names alone need no window.
  return s.ended || s.namesOnly ||
         s.lines - (c.firstIndex + c.lines) >=
             static_cast<uint64_t>(std::max<int64_t>(after, 0));
}

// The report of chunk c, its windows reaching across chunk edges: before
// the first, its -A lines are waited for.
// A thread's sink, kept from chunk to chunk so that its text is allocated
// once; it hands on to the item of the chunk at hand.
struct ChunkSink {
  explicit ChunkSink(Stream& s)
      : stream(s), sink(s.block, [this](std::string& text) { handOn(text); }) {}
  // What was built since the text changed may hold anything: the output
  // ends before it.
  void handOn(std::string& text) {
    if (stream.textChanged && stream.textChanged->load()) {
      cutAfter(stream.out, item->index);
      text.clear();
      return;
    }
    emit(*item, text);
  }
  Stream& stream;
  ItemOutput* item = nullptr;
  Sink sink;
};

void reportChunk(Stream& s, Chunk& c, const Matcher& m, ItemOutput& item,
                 ChunkSink& out) {
  if (s.namesOnly) {
    if (!s.hasMatch && hasMatchingLine(c.text, m)) s.hasMatch = true;
    return;
  }
  TextParts parts = chunkParts(s);
  bool waited = before == 0 && after == 0;  // no window reaches out
  parts.beforeWindow = [&] {
    if (waited) return true;
    waited = true;
    std::unique_lock lock(s.mu);
    ++s.waiting;  // the reader must not hold back for memory now
    s.moved.notify_all();
    s.moved.wait(lock, [&] { return afterLinesRead(s, c) || s.failed; });
    --s.waiting;
    return !s.failed;
  };
  out.item = &item;
  reportLines(parts, c.number, c.text, 0, c.text.size(), c.firstIndex, m,
              out.sink, false, c.foundAhead ? &c.found : nullptr);
  out.handOn(out.sink.text);
  c.found.hits = {};
}

// Drops the chunks that nothing can reach any more, keeping them for reuse.
void dropUnreachable(Stream& s) {
  while (s.done < s.read && chunkAt(s, s.done)->finished) ++s.done;
  uint64_t reach = s.done < s.read ? chunkAt(s, s.done)->firstIndex : s.lines;
  while (s.base < s.done) {
    Chunk& c = *s.chunks.front();
    uint64_t back = s.namesOnly ? 0 : static_cast<uint64_t>(before);
    if (c.firstIndex + c.lines + back > reach) break;
    if (s.spare.size() < s.maxAhead)
      s.spare.push_back(std::move(s.chunks.front()));
    s.chunks.pop_front();
    ++s.base;
  }
}

void searchWorker(Stream& s, const std::string& pattern) {
  Matcher m = threadMatcher(pattern);
  ChunkSink out(s);
  std::unique_lock lock(s.mu);
  for (;;) {
    s.moved.wait(lock, [&] { return s.toSearch < s.read || s.ended; });
    if (s.toSearch == s.read) return;
    Chunk* c = chunkAt(s, s.toSearch++);
    bool failed = s.failed;
    lock.unlock();
    {
      // Finished on every path, or the chunks after it would wait forever.
      ItemOutput item(s.out, c->number);
      if (!failed) reportChunk(s, *c, m, item, out);
    }
    lock.lock();
    c->finished = true;
    dropUnreachable(s);
    s.moved.notify_all();
  }
}

// A chunk to read into: a spare one, or a new one, once memory allows.
std::unique_ptr<Chunk> takeChunk(Stream& s, size_t room) {
  std::unique_lock lock(s.mu);
  s.moved.wait(lock, [&] {
    return s.read - s.done < s.maxAhead || s.waiting > 0 || s.failed ||
           s.inReader;
  });
  std::unique_ptr<Chunk> c;
  if (!s.spare.empty()) {
    c = std::move(s.spare.back());
    s.spare.pop_back();
  }
  lock.unlock();
  if (!c) {
    c = std::make_unique<Chunk>();
    c->buf.reset(new char[room]);
  }
  c->finished = false;
  return c;
}

// The reader's own search: every chunk read whose -A lines are read too (or
// all, at the end), in order, as searchWorker does it.
void searchReady(Stream& s, const Matcher& m, ChunkSink& out) {
  std::unique_lock lock(s.mu);
  while (s.toSearch < s.read && !s.failed) {
    Chunk* c = chunkAt(s, s.toSearch);
    if ((before > 0 || after > 0) && !afterLinesRead(s, *c)) break;
    ++s.toSearch;
    lock.unlock();
    {
      ItemOutput item(s.out, c->number);
      reportChunk(s, *c, m, item, out);
    }
    lock.lock();
    c->finished = true;
    dropUnreachable(s);
  }
}

// Up to n searching threads, as many as the system gives; with none, the
// reader searches each chunk it reads.
void startWorkers(Stream& s, const std::string& pattern, size_t n,
                  std::vector<Thread>* threads) {
  for (size_t k = 0; k < n; ++k) {
    Thread& t = threads->emplace_back();
    if (!t.start([&s, &pattern] { searchWorker(s, pattern); })) {
      threads->pop_back();
      break;  // the system gives no more: go on with those it gave
    }
  }
  if (threads->empty()) s.inReader = true;
}

// A chunk read, numbered and its lines counted, for the workers.
void addChunk(Stream& s, std::unique_ptr<Chunk> c) {
  std::lock_guard lock(s.mu);
  c->number = s.read;
  c->firstIndex = s.lines;
  s.lines += c->lines;
  s.chunks.push_back(std::move(c));
  ++s.read;
  s.moved.notify_all();
}

}  // namespace

Outcome searchStream(int fd, const Matcher& m, StreamOptions opt,
                     Release& report) {
  const size_t room = opt.chunkBytes + kMaxLineBytes;
  OrderedOutput ordered;
  ordered.writeTo = [&](std::string_view data) { report.hold(data); };
  Stream s(ordered);
  s.namesOnly = opt.namesOnly;
  s.block = opt.block;
  s.maxAhead = std::max<size_t>(opt.threads, 1) + 2;
  s.inReader = opt.threads == 0;
  std::vector<Thread> threads;
  Outcome outcome;
  ChunkSink own(s);  // for the chunks the reader searches itself

  std::unique_ptr<char[]> carried(new char[kMaxLineBytes]);
  size_t carry = 0;
  StreamText st;
  off_t restCheckedTo = -1;  // where the rest was checked to, once it was
  bool fileChanged = false;
  for (;;) {
    std::unique_ptr<Chunk> c = takeChunk(s, room);
    std::memcpy(c->buf.get(), carried.get(), carry);
    bool last = false;
    st.end = fillChunk(fd, c->buf.get(), room, opt.chunkBytes, &carry, &c->text,
                       &last, &st.error);
    // The lines read so far decide whether the stream is text, even those
    // before a long line or a failed read.
    if (opt.textOnly && !file::LinesAreText(c->text.data(), c->text.size())) {
      outcome.binary = true;
      break;
    }
    if (st.end != LineEnd::Eof) break;
    // What was checked must be what is read: not one line of this chunk is
    // let out where the file is now shorter or longer.
    if ((fileChanged = changedSinceCheck(fd, restCheckedTo, last))) break;
    std::memcpy(carried.get(), c->text.data() + c->text.size(), carry);
    if (c->text.empty()) break;
    c->lines = linesIn(c->text);
    if (threads.empty() && !s.inReader && !(s.read == 0 && last)) {
      startWorkers(s, m.re->pattern(), opt.threads, &threads);
    }
    addChunk(s, std::move(c));
    if (s.inReader) searchReady(s, m, own);
    if (last) break;
    report.betweenChunks([&] {
      if (restReadsAsText(fd, carried.get(), carry, room, &restCheckedTo)) {
        return true;
      }
      restCheckedTo = -1;
      return false;
    });
  }
  {
    std::lock_guard lock(s.mu);
    s.ended = true;
    s.failed = st.end != LineEnd::Eof || outcome.binary || fileChanged;
    s.moved.notify_all();
  }
  if (s.inReader || (threads.empty() && s.read == 1)) {
    // What is left for us: the last chunks, or the one chunk of a stream
    // too short for searching threads.
    searchReady(s, m, own);
  }
  for (Thread& t : threads) t.join();
  if (outcome.binary) return outcome;
  if (st.end != LineEnd::Eof) {
    outcome.error = streamError(opt.name, st) + "\n";
  } else if (fileChanged) {
    outcome.error =
        "read " + std::string(opt.name) + ": file changed while being read\n";
  } else {
    outcome.hasMatch = s.hasMatch;
  }
  return outcome;
}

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
      w.moved.notify_all();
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
      for (; w.numbered < pieces && w.found[w.numbered]; ++w.numbered) {
        s.chunks[w.numbered]->firstIndex = w.lines;
        w.lines += s.chunks[w.numbered]->lines;
      }
      w.moved.notify_all();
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
