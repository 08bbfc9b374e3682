// Wide context windows, built by reading the text back.
// Tested by tests/stream_test.cc and tests/dir_search_test.cc.
#include "wide_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "errors.h"
#include "file/file.h"
#include "held_report.h"
#include "report.h"
#include "settings.h"
#include "tuning.h"
#include "write_out.h"

namespace {

// A piece of a seekable text: whole lines, as fillChunk cuts them.
struct Piece {
  uint64_t offset;
  size_t length;
  uint64_t firstIndex;  // the 0-based number of its first line
  uint64_t lines;
};

// Where the pieces are read back from: a file, or the held copy of a pipe.
// It returns how much it read; less means the text is not what was checked.
using ReadBack =
    std::function<size_t(uint64_t offset, size_t length, char* to)>;

// Reads up to length bytes at offset of fd into to; stops short where the
// file ends (it shrank since it was checked) or fails (*err then says why).
size_t preadFully(int fd, uint64_t offset, size_t length, char* to, int* err) {
  size_t done = 0;
  while (done < length) {
    ssize_t n =
        pread(fd, to + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Reads fd to its end in pieces, checking each as the line reader and the
// classification would, and noting whether some line matches; with copy,
// each piece is also kept there.
Outcome scanPieces(int fd, const Matcher& m, const StreamOptions& opt,
                   HeldReport* copy, std::vector<Piece>* pieces) {
  const size_t room = opt.chunkBytes + kMaxLineBytes;
  std::unique_ptr<char[]> buf(new char[room]);
  Outcome outcome;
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
    const uint64_t n = linesIn(text);
    pieces->push_back({offset, text.size(), lines, n});
    offset += text.size();
    lines += n;
    std::memmove(buf.get(), text.data() + text.size(), carry);
  }
  return outcome;
}

// How a read-back went: the piece as checked, short (cut to the whole lines
// it did give), or whole but not what was checked.
enum class Back { Whole, Short, Changed };

// What a piece read back whole is held to: from a file, the line count the
// check saw (a wrong one would number every line after it wrongly) and,
// where only text is searched, its being text.
struct Recheck {
  bool lines = false;
  bool text = false;
};

// Reads piece p back into to; a piece that fails its recheck is dropped.
Back readPiece(const ReadBack& readBack, const Piece& p, std::string& to,
               Recheck recheck) {
  to.resize(p.length);
  size_t got = readBack(p.offset, p.length, to.data());
  if (got == p.length) {
    if ((!recheck.lines || linesIn(to) == p.lines) &&
        (!recheck.text || file::LinesAreText(to.data(), to.size()))) {
      return Back::Whole;
    }
    to.clear();
    return Back::Changed;
  }
  const void* lf = memrchr(to.data(), '\n', got);
  to.resize(lf ? static_cast<const char*>(lf) - to.data() + 1 : 0);
  return Back::Short;
}

// Builds the report of the pieces with windows of any width: memory stays
// two pieces and the report's own chunk, however far a window reaches.
// Where a piece came back short or changed, the report stops after the last
// line it could read, no window reaching past it, and says which.
Back reportPieces(const ReadBack& readBack, const std::vector<Piece>& pieces,
                  const Matcher& m, Sink& sink, Recheck recheck) {
  // The piece whose lines are searched is `current`; a window that reaches
  // past it reads one other back, and keeps it for the next window.
  std::string current, other;
  size_t otherIndex = SIZE_MAX;
  size_t intact = pieces.size();  // pieces before this one read back whole
  Back how = Back::Whole;
  auto take = [&](size_t k, std::string& to) {
    Back b = readPiece(readBack, pieces[k], to, recheck);
    if (b != Back::Whole) {
      intact = std::min(intact, k);
      how = b;
    }
    return b == Back::Whole;
  };
  TextParts parts{[&](size_t k) -> std::string_view {
                    if (k != otherIndex) {
                      take(k, other);
                      otherIndex = k;
                    }
                    return other;
                  },
                  [&](size_t k) { return k < intact; },
                  // A window that reached a piece read back short was the
                  // last.
                  [&] { return intact == pieces.size(); },
                  // One piece read back in place of another.
                  false};
  for (size_t k = 0; k < intact; ++k) {
    if (!take(k, current)) return how;
    if (!reportLines(parts, k, current, 0, current.size(), pieces[k].firstIndex,
                     m, sink)) {
      return how;
    }
  }
  return how;
}

}  // namespace

bool wideWindows() {
  return before > tuning.wideWindowLines || after > tuning.wideWindowLines;
}

Outcome searchWide(int fd, const Matcher& m, const StreamOptions& opt,
                   bool seekable, Block& block) {
  std::vector<Piece> pieces;
  HeldReport copy;
  copy.memoryBound = tuning.wideCopyHeld;
  off_t start = seekable ? lseek(fd, 0, SEEK_CUR) : 0;
  if (start < 0) {
    Outcome failed;
    failed.error =
        "read " + std::string(opt.name) + ": " + errnoText(errno) + "\n";
    return failed;
  }
  Outcome r = scanPieces(fd, m, opt, seekable ? nullptr : &copy, &pieces);
  if (r.binary || !r.error.empty() || !r.hasMatch || opt.namesOnly) return r;
  int err = 0;
  ReadBack readBack = [&](uint64_t offset, size_t length, char* to) -> size_t {
    if (!seekable) {
      if (int e = readHeld(copy, offset, length, to)) failedTempRead(e);
      return length;
    }
    return preadFully(fd, static_cast<uint64_t>(start) + offset, length, to,
                      &err);
  };
  Sink sink(&block, [&](std::string& text) { block.text(text); });
  const Back how = reportPieces(readBack, pieces, m, sink,
                                {seekable, seekable && opt.textOnly});
  sink.flush();
  if (how != Back::Whole) {
    // Changed since it was checked: what was printed of it stands, and the
    // run says it was cut.
    r.error = "read " + std::string(opt.name) + ": " +
              (err                    ? errnoText(err)
               : how == Back::Changed ? "file changed while being read"
                                      : "file shrank while being read") +
              "\n";
    noteLoss();
  }
  return r;
}
