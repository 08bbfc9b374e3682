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

// Highlights the matches found in subject. When origin is set, subject is a
// repaired copy of line and origin maps its offsets back to line's.
void highlight(std::string& out, const RE2& re, std::string_view subject,
               std::string_view line, const uint32_t* origin) {
  auto orig = [&](size_t pos) { return origin ? origin[pos] : pos; };
  size_t pos = 0;
  size_t copied = 0;  // offset in line
  size_t lastEnd = 0;
  bool any = false;
  size_t ms, me;
  while (nextMatch(re, subject, pos, &ms, &me)) {
    // An empty match right where the previous match ended is not replaced.
    if (ms != me || !any || ms != lastEnd) {
      size_t from = orig(ms);
      size_t to = orig(me);
      out.append(line.substr(copied, from - copied));
      out += kTermOpen;
      out.append(line.substr(from, to - from));
      out += kTermClose;
      copied = to;
    }
    any = true;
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

void appendLine(std::string& out, LineSearch& ls, std::string_view line) {
  if (ls.textValid || validUtf8(line)) {
    highlight(out, *ls.m.re, line, line, nullptr);
    return;
  }
  repair(line, ls.scratch);
  highlight(out, *ls.m.re, ls.scratch.text, line, ls.scratch.origin.data());
}

void maybeFlush(ReportOut& out) {
  if (out.flush && out.chunk > 0 && out.text.size() >= out.chunk) {
    out.flush(out.text);
    out.text.clear();
  }
}

void appendPlain(ReportOut& out, uint64_t number, char marker,
                 std::string_view line) {
  appendContextLine(out.text, number, marker, line);
  maybeFlush(out);
}

// The report line of the selected line `line`, 0-based `index`.
void appendSelected(std::string& out, LineSearch& ls, uint64_t index,
                    std::string_view line) {
  appendPrefix(out, index + 1, ':');
  appendLine(out, ls, line);
  out += '\n';
}

// The window around the selected line at `start` (0-based `index`), whose
// successor starts at `next`. Windows are never merged with their neighbours.
void appendWindow(ReportOut& out, LineSearch& ls, std::string_view text,
                  size_t start, size_t next, std::string_view line,
                  uint64_t index) {
  out.any = true;
  if (inverse) {
    appendPlain(out, index + 1, ':', line);
    return;
  }
  uint64_t back = std::min<uint64_t>(static_cast<uint64_t>(before), index);
  size_t pos = start;
  for (uint64_t k = 0; k < back; ++k) pos = prevLineStart(text, pos);
  uint64_t number = index + 1 - back;
  while (pos < start) {
    size_t following;
    appendPlain(out, number++, '-', lineAt(text, pos, &following));
    pos = following;
  }
  appendSelected(out.text, ls, index, line);
  maybeFlush(out);
  number = index + 2;
  pos = next;
  for (uint64_t k = 0; k < static_cast<uint64_t>(after) && pos < text.size();
       ++k) {
    size_t following;
    appendPlain(out, number++, '+', lineAt(text, pos, &following));
    pos = following;
  }
  if (before > 0 || after > 0) {
    out.text += "--\n";
    maybeFlush(out);
  }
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
  Scan scan = startScan(text.substr(from, to - from), m, ls);
  size_t pos = from;  // the start of the first line not yet dealt with
  while (pos < to) {
    size_t hit = nextMatchingLine(scan, pos - from);
    if (hit != std::string_view::npos) hit += from;
    size_t end = hit == std::string_view::npos ? to : hit;
    if (inverse) {
      for (size_t next; pos < end; pos = next, ++index) {
        appendWindow(out, ls, text, pos, 0, lineAt(text, pos, &next), index);
      }
    } else {
      index += countLines(text.data() + pos, end - pos);
      pos = end;
    }
    if (hit == std::string_view::npos) break;
    size_t next;
    std::string_view line = lineAt(text, hit, &next);
    if (!inverse) appendWindow(out, ls, text, hit, next, line, index);
    pos = next;
    ++index;
  }
}

void findSelected(std::string_view text, uint64_t index, const Matcher& m,
                  std::vector<Selected>* hits) {
  LineSearch ls{m, false, {}};
  Scan scan = startScan(text, m, ls);
  for (size_t pos = 0, hit; (hit = nextMatchingLine(scan, pos)) != npos;) {
    index += countLines(text.data() + pos, hit - pos);
    lineAt(text, hit, &pos);
    hits->push_back({hit, index});
    ++index;
  }
}

void appendSelectedLine(std::string& out, uint64_t index, const Matcher& m,
                        std::string_view line) {
  LineSearch ls{m, false, {}};
  appendSelected(out, ls, index, line);
}

void printReport(std::string_view text, const Matcher& m) {
  ReportOut out;
  out.chunk = tuning.reportChunk;
  out.flush = [](std::string& t) { writeOut(t); };
  appendReport(text, 0, text.size(), 0, m, out);
  if (out.any) {
    out.text += '\n';
    writeOut(out.text);
  }
}
