// The report. Tested by tests/search_test.cc.
#include "report.h"

#include <algorithm>
#include <charconv>

#include "lines.h"
#include "settings.h"
#include "tuning.h"
#include "utf8.h"
#include "write_out.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// The colour templates, split once into the bytes around their argument.
constexpr std::string_view kNumOpen =
    lineNumColor.substr(0, lineNumColor.find("%d"));
constexpr std::string_view kNumClose =
    lineNumColor.substr(lineNumColor.find("%s") + 2);
constexpr std::string_view kTermOpen =
    searchTermColor.substr(0, searchTermColor.find("$1"));
constexpr std::string_view kTermClose =
    searchTermColor.substr(searchTermColor.find("$1") + 2);
constexpr std::string_view kNameOpen =
    fileNameColor.substr(0, fileNameColor.find("%s"));
constexpr std::string_view kNameClose =
    fileNameColor.substr(fileNameColor.find("%s") + 2);

// Highlights the matches that next(pos, &ms, &me) finds in subject, each
// search starting where the previous match ended (one character on after an
// empty match). When origin is set, subject is a repaired copy of line and
// origin maps its offsets back to line's.
template <typename Next>
void highlight(std::string& out, const Next& next, std::string_view subject,
               std::string_view line, const uint32_t* origin) {
  auto orig = [&](size_t pos) { return origin ? origin[pos] : pos; };
  size_t pos = 0;
  size_t copied = 0;  // offset in line
  size_t lastEnd = 0;
  bool matched = false;
  size_t ms, me;
  while (pos <= subject.size() && next(pos, &ms, &me)) {
    // An empty match right where the previous match ended is not replaced.
    if (ms != me || !matched || ms != lastEnd) {
      size_t from = orig(ms);
      size_t to = orig(me);
      out.append(line.substr(copied, from - copied));
      out += kTermOpen;
      out.append(line.substr(from, to - from));
      out += kTermClose;
      copied = to;
    }
    matched = true;
    lastEnd = me;
    pos = ms == me ? nextChar(subject, me) : me;
  }
  out.append(line.substr(copied));
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendPrefix(std::string& out, uint64_t number, char marker) {
  out += kNumOpen;
  appendNumber(out, number);
  out += marker;
  out += kNumClose;
  out += ' ';
}

}  // namespace

void appendContextLine(std::string& out, uint64_t number, char marker,
                       std::string_view line) {
  appendPrefix(out, number, marker);
  out.append(line);
  out += '\n';
}

namespace {

bool sameLine(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

void appendLine(std::string& out, LineSearch& ls, std::string_view line) {
  const Matcher& m = ls.m;
  std::string_view subject = line;
  const uint32_t* origin = nullptr;
  if (!m.literal && !ls.textValid && !validUtf8(line)) {
    repair(line, ls.scratch);
    subject = ls.scratch.text;
    origin = ls.scratch.origin.data();
  }
  bool known = sameLine(ls.confirmed, line);
  ls.confirmed = {};
  auto next = [&](size_t pos, size_t* ms, size_t* me) {
    if (known) {
      known = false;
      *ms = ls.first.start;
      *me = ls.first.end;
      return true;
    }
    if (m.literal) return nextOccurrence(m.term, line, pos, ms, me);
    // Every match holds a plan word, and only an empty one fits at the end:
    // where neither can follow, RE2 need not be asked.
    if (pos >= subject.size() && !m.mayMatchEmpty) return false;
    if (!m.finders.empty() &&
        findAny(m.finders, subject.data(), subject.size(), pos) == npos) {
      return false;
    }
    return nextMatch(*m.re, subject, pos, ms, me);
  };
  highlight(out, next, subject, line, origin);
}

// The selected line at `start`, with the first match RE2 found confirming
// it, where it did.
Selected selectedAt(LineSearch& ls, std::string_view line, size_t start,
                    uint64_t index) {
  Selected h{start, index};
  if (sameLine(ls.confirmed, line)) {
    h.firstKnown = true;
    h.first = ls.first;
  }
  ls.confirmed = {};
  return h;
}

// The report line of the selected line `line`, 0-based `index`.
void appendSelected(std::string& out, LineSearch& ls, uint64_t index,
                    std::string_view line) {
  appendPrefix(out, index + 1, ':');
  appendLine(out, ls, line);
  out += '\n';
}

}  // namespace

void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line) {
  LineSearch ls{m, false, {}};
  appendLine(out, ls, line);
}

void appendReport(std::string_view text, size_t from, size_t to, uint64_t index,
                  const Matcher& m, ReportOut& out, bool textValid) {
  // Hits are looked for in [from, to) only; windows may reach beyond it.
  LineSearch ls{m, textValid, {}};
  // The one part windows walk in.
  TextParts parts{[text](size_t) { return text; },
                  [](size_t k) { return k == 0; }};
  Scan scan = startScan(text.substr(from, to - from), m, ls);
  size_t pos = from;  // the start of the first line not yet dealt with
  while (pos < to) {
    size_t hit = nextMatchingLine(scan, pos - from);
    if (hit != std::string_view::npos) hit += from;
    size_t end = hit == std::string_view::npos ? to : hit;
    if (inverse) {
      // Every line that does not match, plain: -v has no windows.
      for (size_t next; pos < end; pos = next, ++index) {
        out.reported = true;
        appendContextLine(out.text, index + 1, ':', lineAt(text, pos, &next));
        flushIfFull(out);
      }
    } else {
      index += countLines(text.data() + pos, end - pos);
      pos = end;
    }
    if (hit == std::string_view::npos) break;
    std::string_view line = lineAt(text, hit, &pos);
    if (!inverse) {
      appendWindow(out, ls, parts, 0, text, selectedAt(ls, line, hit, index));
    }
    ++index;
  }
}

void findSelected(std::string_view text, uint64_t index, const Matcher& m,
                  std::vector<Selected>* hits) {
  LineSearch ls{m, false, {}};
  Scan scan = startScan(text, m, ls);
  for (size_t pos = 0, hit; (hit = nextMatchingLine(scan, pos)) != npos;) {
    index += countLines(text.data() + pos, hit - pos);
    hits->push_back(selectedAt(ls, lineAt(text, hit, &pos), hit, index));
    ++index;
  }
}

void flushIfFull(ReportOut& out) {
  if (out.flush && out.chunk > 0 && out.text.size() >= out.chunk) {
    out.flush(out.text);
    out.text.clear();
  }
}

void appendWindow(ReportOut& out, LineSearch& ls, TextParts& parts, size_t k,
                  std::string_view text, const Selected& h) {
  out.reported = true;
  // Back to the window's first line, into earlier parts where it starts
  // there; the lines before the first part are not there to show.
  size_t at = k;
  std::string_view t = text;
  size_t pos = h.start;
  uint64_t back = 0;
  for (; back < static_cast<uint64_t>(before) && back < h.index; ++back) {
    if (pos == 0) {
      if (at == 0) break;
      t = parts.part(--at);
      pos = t.size();
    }
    pos = prevLineStart(t, pos);
  }
  for (uint64_t number = h.index + 1 - back; number <= h.index; ++number) {
    size_t next;
    appendContextLine(out.text, number, '-', lineAt(t, pos, &next));
    flushIfFull(out);
    pos = next;
    if (pos == t.size() && at < k) {
      t = ++at == k ? text : parts.part(at);
      pos = 0;
    }
  }
  size_t next;
  std::string_view line = lineAt(text, h.start, &next);
  if (h.firstKnown) {
    ls.confirmed = line;
    ls.first = h.first;
  }
  appendSelected(out.text, ls, h.index, line);
  flushIfFull(out);
  at = k;
  t = text;
  pos = next;
  for (uint64_t i = 0; i < static_cast<uint64_t>(after); ++i) {
    if (pos == t.size()) {
      if (!parts.has(at + 1)) break;
      t = parts.part(++at);
      pos = 0;
    }
    appendContextLine(out.text, h.index + 2 + i, '+', lineAt(t, pos, &next));
    flushIfFull(out);
    pos = next;
  }
  if (before > 0 || after > 0) {
    appendSeparator(out.text);
    flushIfFull(out);
  }
}

void appendNameLine(std::string& out, std::string_view shownName) {
  out += kNameOpen;
  out.append(shownName);
  out += kNameClose;
  out += '\n';
}

void appendSeparator(std::string& out) { out += "--\n"; }

void appendBlockEnd(std::string& out) { out += '\n'; }
