// The search of one stream. Tested by tests/search_test.cc.
#include "search.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "flags.h"
#include "output.h"
#include "utf8.h"

int64_t before = 0;
int64_t after = 0;
bool insensitive = false;
bool inverse = false;
bool fileNameOnly = false;

namespace {

constexpr size_t kReportChunk = 1 << 20;

// The colour templates, split once into the bytes around their argument.
constexpr std::string_view kNumOpen =
    lineNumColor.substr(0, lineNumColor.find("%d"));
constexpr std::string_view kNumClose =
    lineNumColor.substr(lineNumColor.find("%s") + 2);
constexpr std::string_view kTermOpen =
    searchTermColor.substr(0, searchTermColor.find("$1"));
constexpr std::string_view kTermClose =
    searchTermColor.substr(searchTermColor.find("$1") + 2);

// A line that is not valid UTF-8, with each stray byte replaced by U+FFFD so
// that RE2 sees it as one character, and for each byte of `text` the offset
// of the original byte it stands for.
struct Repaired {
  std::string text;
  std::vector<uint32_t> origin;  // text.size() + 1 entries
};

void repair(std::string_view line, Repaired& r) {
  r.text.clear();
  r.origin.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  for (size_t i = 0; i < line.size();) {
    size_t len = utf8SeqLen(p + i, line.size() - i);
    if (len == 0) {
      r.text += "\xef\xbf\xbd";
      r.origin.insert(r.origin.end(), 3, static_cast<uint32_t>(i));
      ++i;
      continue;
    }
    r.text.append(line.substr(i, len));
    for (size_t k = 0; k < len; ++k) r.origin.push_back(i + k);
    i += len;
  }
  r.origin.push_back(static_cast<uint32_t>(line.size()));
}

bool isBoundary(std::string_view s, size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The position one character after pos (one byte past the end at the end).
size_t nextChar(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos + 1;
  do {
    ++pos;
  } while (!isBoundary(s, pos));
  return pos;
}

// The leftmost match at or after pos that RE2 finds in subject, skipping empty
// matches that fall inside a multi-byte character: those are between bytes,
// not between characters, so they are no match at all.
bool nextMatch(const RE2& re, std::string_view subject, size_t pos, size_t* ms,
               size_t* me) {
  re2::StringPiece m;
  while (pos <= subject.size()) {
    if (!re.Match(subject, pos, subject.size(), RE2::UNANCHORED, &m, 1)) {
      return false;
    }
    *ms = m.data() - subject.data();
    *me = *ms + m.size();
    if (*ms != *me || isBoundary(subject, *ms)) return true;
    pos = nextChar(subject, *ms);
  }
  return false;
}

bool subjectMatches(const Matcher& m, std::string_view subject) {
  if (!m.mayMatchEmpty) {
    return m.re->Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
  }
  size_t ms, me;
  return nextMatch(*m.re, subject, 0, &ms, &me);
}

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

// Matches and highlights the lines of one stream. Valid text is searched as
// it is; a line that is not valid UTF-8 is searched through a repaired copy.
struct LineSearch {
  const Matcher& m;
  bool textValid;
  Repaired scratch;

  bool matches(std::string_view line) {
    if (textValid || validUtf8(line)) return subjectMatches(m, line);
    repair(line, scratch);
    return subjectMatches(m, scratch.text);
  }

  void appendHighlighted(std::string& out, std::string_view line) {
    if (textValid || validUtf8(line)) {
      highlight(out, *m.re, line, line, nullptr);
      return;
    }
    repair(line, scratch);
    highlight(out, *m.re, scratch.text, line, scratch.origin.data());
  }
};

void maybeFlush(ReportOut& out) {
  if (out.flush && out.chunk > 0 && out.text.size() >= out.chunk) {
    out.flush(out.text);
    out.text.clear();
  }
}

void appendPlain(ReportOut& out, uint64_t number, char marker,
                 std::string_view line) {
  appendPrefix(out.text, number, marker);
  out.text.append(line);
  out.text += '\n';
  maybeFlush(out);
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
  appendPrefix(out.text, index + 1, ':');
  ls.appendHighlighted(out.text, line);
  out.text += '\n';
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

std::string buildPattern(std::string_view term) {
  std::string p = "(";
  p.append(term);
  p += ')';
  return insensitive ? "(?i)" + p : p;
}

bool compileMatcher(const std::string& pattern, Matcher* m,
                    std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  m->re = std::make_unique<RE2>(pattern, opts);
  if (!m->re->ok()) {
    *error = "invalid search pattern " + quote(pattern) + ": " + m->re->error();
    return false;
  }
  m->mayMatchEmpty = m->re->Match("", 0, 0, RE2::UNANCHORED, nullptr, 0);
  return true;
}

bool lineMatches(const Matcher& m, std::string_view line) {
  LineSearch ls{m, false, {}};
  return ls.matches(line);
}

void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line) {
  LineSearch ls{m, false, {}};
  ls.appendHighlighted(out, line);
}

SearchResult searchFile(int fd, std::string_view name, const Matcher& m,
                        ReadBuffer& buf, ReportOut& out) {
  SearchResult r;
  StreamText st = readStream(fd, buf);
  if (st.end != LineEnd::Eof) {
    r.error = streamError(name, st) + "\n";
    return r;
  }
  std::string_view text = st.text;
  LineSearch ls{m, validUtf8(text), {}};
  size_t pos = 0;
  uint64_t index = 0;
  while (pos < text.size()) {
    size_t next;
    std::string_view line = lineAt(text, pos, &next);
    bool matched = ls.matches(line);
    if (matched) {
      r.hasMatch = true;
      if (!out.wanted) break;
    }
    if (matched != inverse && out.wanted) {
      appendWindow(out, ls, text, pos, next, line, index);
    }
    pos = next;
    ++index;
  }
  return r;
}

void stdInSearch(const Matcher& m) {
  ReadBuffer buf;
  ReportOut out;
  out.chunk = kReportChunk;
  out.flush = [](std::string& text) { writeAll(STDOUT_FILENO, text); };
  SearchResult r = searchFile(STDIN_FILENO, "/dev/stdin", m, buf, out);
  if (!r.error.empty()) writeAll(STDOUT_FILENO, r.error);
  if (out.any) {
    out.text += '\n';
    writeAll(STDOUT_FILENO, out.text);
  }
}
