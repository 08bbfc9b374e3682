// A chunk's report. Tested by tests/stream_test.cc.
#include "chunk_report.h"

#include <algorithm>

#include "settings.h"

namespace {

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

}  // namespace

bool afterLinesRead(const Stream& s, const Chunk& c) {
  // Names alone need no window.
  return s.ended || s.namesOnly ||
         s.lines - (c.firstIndex + c.lines) >=
             static_cast<uint64_t>(std::max<int64_t>(after, 0));
}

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
  out.handOn(out.sink.text, true);
  c.found.hits = {};
}
