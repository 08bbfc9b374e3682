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

#include "chunk_report.h"
#include "file/file.h"
#include "lines.h"
#include "ordered_output.h"
#include "parallel.h"
#include "settings.h"

namespace {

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
