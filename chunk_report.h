// The chunks a text is searched in by several threads: what the reader and
// the threads share, and the report of one chunk, its windows reaching
// across chunk edges. Used by the stream and mapped engines; tested by
// tests/stream_test.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"
#include "ordered_output.h"
#include "report.h"
#include "sink.h"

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

inline Chunk* chunkAt(Stream& s, uint64_t n) {
  return s.chunks[n - s.base].get();
}

/// Whether the chunks read after c hold every -A line its windows need.
bool afterLinesRead(const Stream& s, const Chunk& c);

// A thread's sink, kept from chunk to chunk so that its text is allocated
// once; it hands on to the item of the chunk at hand.
struct ChunkSink {
  explicit ChunkSink(Stream& s)
      : stream(s), sink(s.block, [this](std::string& text) { handOn(text); }) {}
  // What was built since the text changed may hold anything: the output
  // ends before it.
  void handOn(std::string& text, bool last = false) {
    if (stream.textChanged && stream.textChanged->load()) {
      cutAfter(stream.out, item->index);
      text.clear();
      return;
    }
    if (last) {
      emitLast(*item, text);
    } else {
      emit(*item, text);
    }
  }
  Stream& stream;
  ItemOutput* item = nullptr;
  Sink sink;
};

/// The report of chunk c, its windows reaching across chunk edges: before
/// the first, its -A lines are waited for.
void reportChunk(Stream& s, Chunk& c, const Matcher& m, ItemOutput& item,
                 ChunkSink& out);
