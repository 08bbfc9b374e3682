// A stream searched in chunks. Tested by tests/stream_test.cc.
#include "stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file/file.h"
#include "lines.h"
#include "literal.h"
#include "ordered_output.h"
#include "parallel.h"
#include "settings.h"
#include "write_out.h"

HeldReport::~HeldReport() {
  if (fd >= 0) close(fd);
}

namespace {

int makeTempFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
  // Never linked into the directory, so nothing else can see or open it.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = std::string(dir) + "/wev-report-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

// Writes what it can of data to fd; returns how much went out.
size_t writeSome(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

void hold(HeldReport& r, std::string_view data) {
  if (r.memory.empty() && r.fd >= 0 && !r.noFile) {
    size_t done = writeSome(r.fd, data);
    r.inFile += done;
    if (done < data.size()) {
      r.noFile = true;  // full or failing: keep the rest here
      r.memory.append(data.substr(done));
    }
    return;
  }
  // Reserved once, so that growing to the bound never doubles past it.
  if (r.memory.capacity() < r.memoryBound && r.fd < 0 && !r.noFile) {
    r.memory.reserve(r.memoryBound + (1 << 20));
  }
  r.memory.append(data);
  if (r.fd < 0 && !r.noFile && r.memory.size() > r.memoryBound) {
    r.fd = makeTempFile();
    if (r.fd < 0) {
      r.noFile = true;
      return;
    }
    std::string moved;
    moved.swap(r.memory);
    hold(r, moved);
  }
}

void takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece) {
  std::string part;
  for (uint64_t at = 0; at < r.inFile;) {
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(tuning.heldPiece, r.inFile - at));
    part.resize(want);
    ssize_t n = pread(r.fd, part.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // The part already handed on is out: the report can only be cut, which
    // must not pass for a whole one.
    if (n <= 0) failedOutput(n < 0 ? errno : EIO);
    part.resize(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
    piece(part);
  }
  if (!r.memory.empty()) piece(r.memory);
}

void writeHeld(HeldReport& r) {
  takeHeld(r, [](std::string& part) { writeOut(part); });
}

namespace {

struct Chunk {
  std::unique_ptr<char[]> buf;
  std::string_view text;  // whole lines: every one ends in LF but the last's
  uint64_t number = 0;
  uint64_t firstIndex = 0;
  uint64_t lines = 0;
  bool finished = false;
};

// What the reader and the searching workers share. Chunks are searched in
// any order, and their reports go through an ordered output into the held
// report. A chunk is kept until every chunk up to it is finished and no
// unfinished chunk's -B window can reach back into it.
struct Stream {
  std::mutex mu;
  std::condition_variable changed;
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
  OrderedOutput out;
  std::atomic<bool> any{false};
  bool namesOnly = false;  // only whether some line matches
  std::atomic<bool> hasMatch{false};
  bool inReader = false;  // the reader searches the chunks itself
};

Chunk* chunkAt(Stream& s, uint64_t n) { return s.chunks[n - s.base].get(); }

Chunk* lockedChunkAt(Stream& s, uint64_t n) {
  std::lock_guard lock(s.mu);
  return chunkAt(s, n);
}

// A line start in chunk `chunk` (or that chunk's end).
struct Place {
  uint64_t chunk;
  Chunk* c;
  size_t pos;
};

// Hands out's text on once it has grown to a piece, so that no window is
// held whole.
void flushIfFull(ReportOut& out) {
  if (out.text.size() >= out.chunk) out.flush(out.text);
}

// Appends the context lines before the selected line h of chunk c, which
// may reach back into earlier chunks.
void appendBefore(Stream& s, Chunk& c, const Selected& h, ReportOut& out) {
  uint64_t back = std::min<uint64_t>(static_cast<uint64_t>(before), h.index);
  Place p{c.number, &c, h.start};
  for (uint64_t k = 0; k < back; ++k) {
    if (p.pos == 0) {
      p.c = lockedChunkAt(s, --p.chunk);
      p.pos = p.c->text.size();
    }
    p.pos = prevLineStart(p.c->text, p.pos);
  }
  for (uint64_t number = h.index + 1 - back; number <= h.index; ++number) {
    size_t next;
    appendContextLine(out.text, number, '-', lineAt(p.c->text, p.pos, &next));
    flushIfFull(out);
    p.pos = next;
    if (p.pos == p.c->text.size() && p.chunk < c.number) {
      p.c = lockedChunkAt(s, ++p.chunk);
      p.pos = 0;
    }
  }
}

// Appends the context lines after the selected line h of chunk c, which
// may reach into later chunks (already read).
void appendAfter(Stream& s, Chunk& c, const Selected& h, ReportOut& out) {
  Place p{c.number, &c, 0};
  lineAt(c.text, h.start, &p.pos);
  for (uint64_t k = 0; k < static_cast<uint64_t>(after); ++k) {
    if (p.pos == p.c->text.size()) {
      std::lock_guard lock(s.mu);
      if (p.chunk + 1 == s.read) break;  // the end of the stream
      p.c = chunkAt(s, ++p.chunk);
      p.pos = 0;
    }
    size_t next;
    appendContextLine(out.text, h.index + 2 + k, '+',
                      lineAt(p.c->text, p.pos, &next));
    flushIfFull(out);
    p.pos = next;
  }
}

// Whether the chunks read after c hold every -A line its windows need.
bool afterLinesRead(const Stream& s, const Chunk& c) {
  // Names alone need no window.
  return s.ended || s.namesOnly ||
         s.lines - (c.firstIndex + c.lines) >=
             static_cast<uint64_t>(std::max<int64_t>(after, 0));
}

// The report of chunk c: its windows, never merged, as appendReport builds
// them within one text, here across chunk edges.
void reportWindows(Stream& s, Chunk& c, const Matcher& m, ReportOut& out) {
  std::vector<Selected> hits;
  findSelected(c.text, c.firstIndex, m, &hits);
  if (hits.empty()) return;
  out.any = true;
  {
    std::unique_lock lock(s.mu);
    ++s.waiting;  // the reader must not hold back for memory now
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return afterLinesRead(s, c) || s.failed; });
    --s.waiting;
    if (s.failed) return;
  }
  for (const Selected& h : hits) {
    appendBefore(s, c, h, out);
    size_t next;
    appendSelectedLine(out.text, h.index, m, lineAt(c.text, h.start, &next));
    appendAfter(s, c, h, out);
    out.text += "--\n";
    flushIfFull(out);
  }
}

void reportChunk(Stream& s, Chunk& c, const Matcher& m, ReportOut& out) {
  if (s.namesOnly) {
    if (!s.hasMatch && hasMatchingLine(c.text, m)) s.hasMatch = true;
    return;
  }
  out.any = false;
  out.flush = [&](std::string& text) { emit(s.out, c.number, text); };
  if (before > 0 || after > 0) {
    reportWindows(s, c, m, out);
  } else {
    appendReport(c.text, 0, c.text.size(), c.firstIndex, m, out);
  }
  if (out.any) s.any = true;
  emit(s.out, c.number, out.text);
}

// Drops the chunks that nothing can reach any more, keeping them for reuse.
void release(Stream& s) {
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
  ReportOut out;  // reused, so its buffer is allocated once
  out.chunk = tuning.reportChunk;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.changed.wait(lock, [&] { return s.toSearch < s.read || s.ended; });
    if (s.toSearch == s.read) return;
    Chunk* c = chunkAt(s, s.toSearch++);
    bool failed = s.failed;
    lock.unlock();
    if (!failed) reportChunk(s, *c, m, out);
    // Finished on every path, or the chunks after it would wait forever.
    finish(s.out, c->number);
    lock.lock();
    c->finished = true;
    release(s);
    s.changed.notify_all();
  }
}

// Fills buf (which starts with `carry` bytes of an unfinished line) with
// whole lines: at least chunkBytes unless the stream ends first (*atEnd). On
// return, *text is the chunk's text and *carry the unfinished line after it;
// after an early stop, *text holds what the line reader would have delivered
// before it.
LineEnd fillChunk(int fd, char* buf, size_t room, size_t chunkBytes,
                  size_t* carry, std::string_view* text, bool* atEnd,
                  int* err) {
  size_t filled = *carry;
  size_t checked = 0;  // lines that start before this are short enough
  for (;;) {
    ssize_t got = readSome(fd, buf + filled, room - filled);
    if (got < 0) {
      *err = errno;
      *text = std::string_view(buf, filled);
      return LineEnd::ReadError;
    }
    if (got == 0) {
      if (findLongLine(buf, filled, &checked)) {
        *text = std::string_view(buf, checked);
        return LineEnd::TooLong;
      }
      *text = std::string_view(buf, filled);
      *carry = 0;
      *atEnd = true;
      return LineEnd::Eof;
    }
    filled += static_cast<size_t>(got);
    if (findLongLine(buf, filled, &checked)) {
      *text = std::string_view(buf, checked);
      return LineEnd::TooLong;
    }
    if (filled < chunkBytes) continue;
    const void* lf = memrchr(buf, '\n', filled);
    if (lf == nullptr) continue;  // shorter than a long line: read on
    size_t end = static_cast<const char*>(lf) - buf + 1;
    *text = std::string_view(buf, end);
    *carry = filled - end;
    return LineEnd::Eof;
  }
}

uint64_t linesIn(std::string_view text) {
  uint64_t n = countLines(text.data(), text.size());
  return n + (!text.empty() && text.back() != '\n');
}

// A chunk to read into: a spare one, or a new one, once memory allows.
std::unique_ptr<Chunk> takeChunk(Stream& s, size_t room) {
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] {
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

// A piece of a seekable text: whole lines, as fillChunk cuts them.
struct Piece {
  uint64_t offset;
  size_t length;
  uint64_t firstIndex;  // the 0-based number of its first line
};

// Where the pieces are read back from: a file, or the held copy of a pipe.
using ReadBack = std::function<void(uint64_t offset, size_t length, char* to)>;

// Reads length bytes at offset of fd into to; what can't be read (a file
// that shrank since it was checked) reads as empty lines.
void preadFully(int fd, uint64_t offset, size_t length, char* to) {
  for (size_t done = 0; done < length;) {
    ssize_t n =
        pread(fd, to + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::memset(to + done, '\n', length - done);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void readBack(HeldReport& h, uint64_t offset, size_t length, char* to) {
  if (offset < h.inFile) {
    size_t part =
        static_cast<size_t>(std::min<uint64_t>(length, h.inFile - offset));
    preadFully(h.fd, offset, part, to);
    offset += part;
    to += part;
    length -= part;
  }
  if (length > 0) {
    std::memcpy(to, h.memory.data() + (offset - h.inFile), length);
  }
}

// Reads fd to its end in pieces, checking each as the line reader and the
// classification would, and noting whether some line matches; with copy,
// each piece is also kept there.
StreamOutcome scanPieces(int fd, const Matcher& m, const StreamOptions& opt,
                         HeldReport* copy, std::vector<Piece>* pieces) {
  const size_t room = opt.chunkBytes + kMaxLineBytes;
  std::unique_ptr<char[]> buf(new char[room]);
  StreamOutcome outcome;
  StreamText st;
  size_t carry = 0;
  uint64_t offset = 0, lines = 0;
  for (bool last = false; !last;) {
    std::string_view text;
    st.end = fillChunk(fd, buf.get(), room, opt.chunkBytes, &carry, &text,
                       &last, &st.error);
    if (opt.textOnly && !file::LinesAreText(text.data(), text.size())) {
      outcome.binary = true;
      return outcome;
    }
    if (st.end != LineEnd::Eof) {
      outcome.error = streamError(opt.name, st) + "\n";
      return outcome;
    }
    if (text.empty()) break;
    if (!outcome.hasMatch) outcome.hasMatch = hasMatchingLine(text, m);
    if (copy) hold(*copy, text);
    pieces->push_back({offset, text.size(), lines});
    offset += text.size();
    lines += linesIn(text);
    std::memmove(buf.get(), text.data() + text.size(), carry);
  }
  return outcome;
}

// Builds the report of the pieces with windows of any width: a window's
// lines are read back a piece at a time, so memory stays two pieces and the
// report's own chunk, however far the window reaches.
void reportPieces(const ReadBack& read, const std::vector<Piece>& pieces,
                  const Matcher& m, ReportOut& out) {
  std::string current, other;
  size_t otherIndex = SIZE_MAX;
  auto view = [&](size_t k, size_t at) -> std::string_view {
    if (k == at) return current;
    if (k != otherIndex) {
      other.resize(pieces[k].length);
      read(pieces[k].offset, pieces[k].length, other.data());
      otherIndex = k;
    }
    return other;
  };
  std::vector<Selected> hits;
  for (size_t k = 0; k < pieces.size(); ++k) {
    current.resize(pieces[k].length);
    read(pieces[k].offset, pieces[k].length, current.data());
    hits.clear();
    findSelected(current, pieces[k].firstIndex, m, &hits);
    for (const Selected& h : hits) {
      out.any = true;
      uint64_t back =
          std::min<uint64_t>(static_cast<uint64_t>(before), h.index);
      size_t piece = k;
      size_t pos = h.start;
      std::string_view text = current;
      for (uint64_t i = 0; i < back; ++i) {
        if (pos == 0) {
          text = view(--piece, k);
          pos = text.size();
        }
        pos = prevLineStart(text, pos);
      }
      for (uint64_t number = h.index + 1 - back; number <= h.index; ++number) {
        size_t next;
        appendContextLine(out.text, number, '-', lineAt(text, pos, &next));
        flushIfFull(out);
        pos = next;
        if (pos == text.size() && piece < k) {
          text = view(++piece, k);
          pos = 0;
        }
      }
      size_t next;
      appendSelectedLine(out.text, h.index, m, lineAt(current, h.start, &next));
      flushIfFull(out);
      piece = k;
      text = current;
      pos = next;
      for (uint64_t i = 0; i < static_cast<uint64_t>(after); ++i) {
        if (pos == text.size()) {
          if (piece + 1 == pieces.size()) break;
          text = view(++piece, k);
          pos = 0;
        }
        appendContextLine(out.text, h.index + 2 + i, '+',
                          lineAt(text, pos, &next));
        flushIfFull(out);
        pos = next;
      }
      out.text += "--\n";
      flushIfFull(out);
    }
  }
}

// The reader's own search: every chunk read whose -A lines are read too (or
// all, at the end), in order, as searchWorker does it.
void searchReady(Stream& s, const Matcher& m, ReportOut& out) {
  std::unique_lock lock(s.mu);
  while (s.toSearch < s.read && !s.failed) {
    Chunk* c = chunkAt(s, s.toSearch);
    if ((before > 0 || after > 0) && !afterLinesRead(s, *c)) break;
    ++s.toSearch;
    lock.unlock();
    reportChunk(s, *c, m, out);
    finish(s.out, c->number);
    lock.lock();
    c->finished = true;
    release(s);
  }
}

}  // namespace

StreamOutcome searchStream(int fd, const Matcher& m, const StreamOptions& opt,
                           HeldReport& held) {
  const size_t room = opt.chunkBytes + kMaxLineBytes;
  Stream s;
  s.namesOnly = opt.namesOnly;
  s.maxAhead = std::max<size_t>(opt.threads, 1) + 2;
  s.inReader = opt.threads == 0;
  s.out.sink = [&](std::string_view data) { hold(held, data); };
  std::vector<Thread> threads;
  StreamOutcome outcome;
  ReportOut own;  // for the chunks the reader searches itself
  own.chunk = tuning.reportChunk;

  std::unique_ptr<char[]> carried(new char[kMaxLineBytes]);
  size_t carry = 0;
  StreamText st;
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
    std::memcpy(carried.get(), c->text.data() + c->text.size(), carry);
    if (c->text.empty()) break;
    c->lines = linesIn(c->text);
    if (threads.empty() && !s.inReader && !(s.read == 0 && last)) {
      for (size_t k = 0; k < opt.threads; ++k) {
        Thread& t = threads.emplace_back();
        if (!t.start([&s, &m] { searchWorker(s, m.re->pattern()); })) {
          threads.pop_back();
          break;  // the system gives no more: go on with those it gave
        }
      }
      // With none, the reader searches each chunk it reads.
      if (threads.empty()) s.inReader = true;
    }
    {
      std::lock_guard lock(s.mu);
      c->number = s.read;
      c->firstIndex = s.lines;
      s.lines += c->lines;
      s.chunks.push_back(std::move(c));
      ++s.read;
      s.changed.notify_all();
    }
    if (s.inReader) searchReady(s, m, own);
    if (last) break;
  }
  {
    std::lock_guard lock(s.mu);
    s.ended = true;
    s.failed = st.end != LineEnd::Eof || outcome.binary;
    s.changed.notify_all();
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
    return outcome;
  }
  outcome.any = s.any;
  outcome.hasMatch = s.hasMatch;
  return outcome;
}

bool wideWindows() {
  return before > tuning.wideWindowLines || after > tuning.wideWindowLines;
}

StreamOutcome searchWide(int fd, const Matcher& m, const StreamOptions& opt,
                         bool seekable,
                         const std::function<void(std::string&)>& emit) {
  std::vector<Piece> pieces;
  HeldReport copy;
  copy.memoryBound = tuning.wideCopyHeld;
  off_t start = seekable ? lseek(fd, 0, SEEK_CUR) : 0;
  StreamOutcome r = scanPieces(fd, m, opt, seekable ? nullptr : &copy, &pieces);
  if (r.binary || !r.error.empty() || !r.hasMatch || opt.namesOnly) return r;
  ReadBack read = [&](uint64_t offset, size_t length, char* to) {
    if (seekable) {
      preadFully(fd, static_cast<uint64_t>(start) + offset, length, to);
    } else {
      readBack(copy, offset, length, to);
    }
  };
  ReportOut out;
  out.chunk = tuning.reportChunk;
  out.flush = [&](std::string& text) {
    emit(text);
    text.clear();
  };
  reportPieces(read, pieces, m, out);
  if (out.any) {
    out.text += '\n';
    emit(out.text);
  }
  r.any = out.any;
  return r;
}

void streamSearch(int fd, const Matcher& m) {
  widenPipe(fd);
  if (wideWindows()) {
    StreamOptions opt;
    StreamOutcome r = searchWide(fd, m, opt, false,
                                 [](std::string& text) { writeOut(text); });
    if (!r.error.empty()) writeOut(r.error);
    return;
  }
  StreamOptions opt;
  opt.threads = std::clamp<size_t>(usableCores(), 1, tuning.streamThreads);
  HeldReport held;
  StreamOutcome r = searchStream(fd, m, opt, held);
  if (!r.error.empty()) {
    writeOut(r.error);
  } else if (r.any) {
    writeHeld(held);
    writeOut("\n");
  }
}
