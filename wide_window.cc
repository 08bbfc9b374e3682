// Wide context windows, built by reading the text back.
// Tested by tests/stream_test.cc and tests/dir_search_test.cc.
#include "wide_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "file/file.h"
#include "held_report.h"
#include "settings.h"
#include "tuning.h"

namespace {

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

// Builds the report of the pieces with windows of any width: memory stays
// two pieces and the report's own chunk, however far a window reaches.
void reportPieces(const ReadBack& read, const std::vector<Piece>& pieces,
                  const Matcher& m, ReportOut& out) {
  // The piece whose lines are searched is `current`; a window that reaches
  // past it reads one other back, and keeps it for the next window.
  std::string current, other;
  size_t otherIndex = SIZE_MAX;
  TextParts parts{[&](size_t k) -> std::string_view {
                    if (k != otherIndex) {
                      other.resize(pieces[k].length);
                      read(pieces[k].offset, pieces[k].length, other.data());
                      otherIndex = k;
                    }
                    return other;
                  },
                  [&](size_t k) { return k < pieces.size(); }};
  LineSearch ls{m, false, {}};
  std::vector<Selected> hits;
  for (size_t k = 0; k < pieces.size(); ++k) {
    current.resize(pieces[k].length);
    read(pieces[k].offset, pieces[k].length, current.data());
    hits.clear();
    findSelected(current, pieces[k].firstIndex, m, &hits);
    for (const Selected& h : hits) appendWindow(out, ls, parts, k, current, h);
  }
}

}  // namespace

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
      readHeld(copy, offset, length, to);
    }
  };
  ReportOut out;
  out.chunk = tuning.reportChunk;
  out.flush = emit;
  reportPieces(read, pieces, m, out);
  endReport(out);
  r.any = out.any;
  return r;
}
