// The search of one file. Tested by tests/search_test.cc.
#include "search.h"

#include "file/file.h"
#include "line_count.h"
#include "report.h"
#include "settings.h"
#include "write_out.h"

namespace {

// The start of the first line of the leading context of a line that starts
// at `start`, as far back as text reaches.
size_t contextStart(std::string_view text, size_t start) {
  for (int64_t k = 0; k < before && start > 0; ++k) {
    start = prevLineStart(text, start);
  }
  return start;
}

}  // namespace

Outcome searchFile(int fd, std::string_view name, const Matcher& m,
                   ReadBuffer& buf, Sink* out, int64_t size, bool textOnly) {
  DescriptorSource src(fd, size);
  return searchFile(src, name, m, buf, out, textOnly);
}

namespace {

// The first pass over a stream, piece by piece as it is read: is the stream
// text, is there a matching line, and where is the first one? Offsets are
// into the text the reader holds now, which starts `droppedLines` lines
// into the stream.
struct FirstPass {
  const Matcher& m;
  const bool textOnly;
  const bool namesOnly;
  Outcome& r;
  size_t firstHit = std::string_view::npos;
  size_t keep = 0;  // once there is a hit: where its report may reach back to
  size_t scanned = 0;
  uint64_t droppedLines = 0;
  // Whether the file is text matters only where something of it is to be
  // printed: a file with no match and no error prints nothing either way,
  // so a piece is checked once more is read or dropped, or at the end where
  // it is needed (most files of a search hold no match, and are read in one
  // piece). Bytes [0, textTo) of the text held now are known to be text.
  size_t textTo = 0;

  bool checkTo(std::string_view text, size_t upTo) {
    if (!textOnly || r.binary || upTo <= textTo) return !r.binary;
    if (!file::LinesAreText(text.data() + textTo, upTo - textTo)) {
      r.binary = true;
      return false;
    }
    textTo = upTo;
    return true;
  }

  bool onLines(std::string_view text, size_t end) {
    // A file is read on only while what it delivered is text.
    if (!checkTo(text, scanned)) return false;
    // Only the new lines: a scan checks its whole text (CR bytes, UTF-8),
    // and a line start sees the same context whatever comes before it.
    std::string_view piece = text.substr(scanned, end - scanned);
    scanned = end;
    if (firstHit != std::string_view::npos) return true;
    LineSearch ls{m, false, {}};
    Scan scan = startScan(piece, m, ls);
    size_t hit = nextMatchingLine(scan, 0);
    if (textOnly && ls.textValid) textTo = end;  // the scan checked it
    if (hit != std::string_view::npos) {
      firstHit = end - piece.size() + hit;
      keep = contextStart(text, firstHit);
    }
    return true;
  }

  // What the report needs: nothing for -l, else the lines from the first
  // hit's context on; before a hit, the last lines scanned that could be its
  // context.
  size_t unneeded(std::string_view text) {
    size_t gone = 0;
    if (namesOnly) {
      gone = scanned;
    } else if (firstHit != std::string_view::npos) {
      gone = keep;
      firstHit -= keep;
      keep = 0;
    } else {
      gone = contextStart(text, scanned);
    }
    // Checked before it goes: the next delivery stops the read if not text.
    checkTo(text, gone);
    textTo = textTo > gone ? textTo - gone : 0;
    if (!namesOnly) droppedLines += countLines(text.data(), gone);
    scanned -= gone;
    return gone;
  }
};

}  // namespace

Outcome searchFile(ByteSource& src, std::string_view name, const Matcher& m,
                   ReadBuffer& buf, Sink* out, bool textOnly) {
  Outcome r;
  const bool namesOnly = out == nullptr;
  FirstPass pass{m, textOnly, namesOnly, r};
  LinesReady onLines = [&](std::string_view text, size_t end) {
    return pass.onLines(text, end);
  };
  FrontUnneeded unneeded = [&](std::string_view text) {
    return pass.unneeded(text);
  };
  // A report of every line that does not match needs the whole text.
  const bool keepsAllText = inverse && !namesOnly;
  StreamText st =
      readStream(src, buf, &onLines, keepsAllText ? nullptr : &unneeded);
  // No file to search here: something else in its place, or one to read
  // in pieces.
  r.binary = r.binary || st.refused == Refusal::Skip;
  r.big = st.refused == Refusal::Big;
  if (r.big) return r;
  r.hasMatch = pass.firstHit != std::string_view::npos;
  // The rest is checked where the file prints something: a report, its
  // name, or an error (lines delivered without a call, before a long line
  // or cut by an error, included).
  if (r.hasMatch || inverse || st.end != LineEnd::Eof) {
    pass.checkTo(st.text, st.text.size());
  }
  if (r.binary) return r;
  if (st.end != LineEnd::Eof) {
    // Matches found before the error are dropped with the rest.
    r.hasMatch = false;
    r.error = streamError(name, st) + "\n";
    if (st.lost) noteLoss();  // it was readable: its lines are lost
    return r;
  }
  if (namesOnly || (!r.hasMatch && !inverse)) return r;

  // Second pass: the report, now that the whole stream is known to be good.
  size_t from = 0;
  uint64_t index = 0;
  if (!inverse && r.hasMatch) {
    from = pass.firstHit;
    index = pass.droppedLines + countLines(st.text.data(), pass.firstHit);
  }
  reportText(st.text, from, st.text.size(), index, m, *out, textOnly);
  return r;
}
