// The search of one stream. Tested by tests/search_test.cc.
#include "search.h"

#include <emmintrin.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "flags.h"
#include "ordered_output.h"
#include "parallel.h"
#include "stream.h"
#include "utf8.h"
#include "write_out.h"

int64_t before = 0;
int64_t after = 0;
bool insensitive = false;
bool inverse = false;
bool fileNameOnly = false;

namespace {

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

}  // namespace

void appendContextLine(std::string& out, uint64_t number, char marker,
                       std::string_view line) {
  appendPrefix(out, number, marker);
  out.append(line);
  out += '\n';
}

namespace {

// Matches and highlights the lines of one stream. Valid text is searched as
// it is; a line that is not valid UTF-8 is searched through a repaired copy.
struct LineSearch {
  const Matcher& m;
  bool textValid;
  Repaired scratch;
};

bool matches(LineSearch& ls, std::string_view line) {
  if (ls.textValid || validUtf8(line)) return subjectMatches(ls.m, line);
  repair(line, ls.scratch);
  return subjectMatches(ls.m, ls.scratch.text);
}

void appendLine(std::string& out, LineSearch& ls, std::string_view line) {
  if (ls.textValid || validUtf8(line)) {
    highlight(out, *ls.m.re, line, line, nullptr);
    return;
  }
  repair(line, ls.scratch);
  highlight(out, *ls.m.re, ls.scratch.text, line, ls.scratch.origin.data());
}

// Finds the lines that match, by searching the whole buffer for candidates
// (a literal, a non-ASCII byte, or RE2 in multi-line mode) and confirming
// each candidate's line with the one-line semantics. Falls back to testing
// every line where a buffer search could miss a match.
enum class ScanMode { Exact, Prefilter, Literal, NonAscii, Regex, EveryLine };

struct Scan {
  std::string_view text;
  const Matcher& m;
  LineSearch& ls;
  ScanMode mode = ScanMode::EveryLine;
  size_t nextWord;  // the next occurrence of a plan word, or kUnknown
  PrefilterScan pre;
  std::vector<size_t> wordAt;  // each word's, past kMaxPassNeedles words
};

constexpr size_t npos = std::string_view::npos;
constexpr size_t kUnknown = npos - 1;

// ls.textValid may already say that the text is valid UTF-8.
Scan startScan(std::string_view text, const Matcher& m, LineSearch& ls) {
  Scan s{text, m, ls, ScanMode::EveryLine, kUnknown, {}, {}};
  // A buffer search sees a line's removed CR still before its LF, which
  // only "$" can tell; Hyperscan reads UTF-8 only, and RE2 alone does not
  // read a stray byte as one character.
  int clean = -1;
  auto cleanText = [&] {
    if (clean < 0) {
      clean = (!m.endAnchor ||
               std::memchr(text.data(), '\r', text.size()) == nullptr) &&
              (ls.textValid || validUtf8(text));
    }
    if (clean) ls.textValid = true;
    return clean == 1;
  };
  if (m.replacementWord && !ls.textValid && !validUtf8(text)) {
    return s;  // each line is searched through its repaired copy
  }
  if (m.plan.kind == LiteralPlan::Exact) {
    s.mode = ScanMode::Exact;
  } else if (m.prefilter.db && cleanText()) {
    s.mode = ScanMode::Prefilter;
  } else if (m.plan.kind == LiteralPlan::Required) {
    s.mode = ScanMode::Literal;
  } else if (m.nonAsciiStart) {
    s.mode = ScanMode::NonAscii;
  } else if (m.bufRe && cleanText()) {
    s.mode = ScanMode::Regex;
  }
  return s;
}

// The nearest occurrence of any plan word, remembered until the scan passes
// it, so that lines after a confirmed miss do not search again.
size_t nearestWord(Scan& s, size_t pos) {
  auto stale = [&](size_t at) {
    return at == kUnknown || (at != npos && at < pos);
  };
  const std::vector<Finder>& words = s.m.finders;
  if (words.size() <= kMaxPassNeedles) {
    if (stale(s.nextWord)) {
      s.nextWord = findAny(words, s.text.data(), s.text.size(), pos);
    }
    return s.nextWord;
  }
  // Searched one by one, each word keeps its own next place, or a rare word
  // would be searched for to the end of the text again at every hit.
  s.wordAt.resize(words.size(), kUnknown);
  size_t best = npos;
  for (size_t k = 0; k < words.size(); ++k) {
    if (stale(s.wordAt[k])) {
      s.wordAt[k] = find(words[k], s.text.data(), s.text.size(), pos);
    }
    best = std::min(best, s.wordAt[k]);
  }
  return best;
}

size_t nextNonAscii(std::string_view text, size_t pos) {
  const char* p = text.data();
  size_t n = text.size();
  for (; pos + 16 <= n; pos += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; pos < n; ++pos) {
    if (static_cast<unsigned char>(p[pos]) >= 0x80) return pos;
  }
  return npos;
}

// An offset at or after pos where a match may start, or npos.
size_t candidate(Scan& s, size_t pos) {
  switch (s.mode) {
    case ScanMode::Exact:
    case ScanMode::Literal:
      return nearestWord(s, pos);
    case ScanMode::NonAscii:
      return nextNonAscii(s.text, pos);
    case ScanMode::Prefilter:
      return nextCandidate(s.m.prefilter, s.pre, s.text, pos);
    default: {
      re2::StringPiece sp;
      if (!s.m.bufRe->Match(s.text, pos, s.text.size(), RE2::UNANCHORED, &sp,
                            1)) {
        return npos;
      }
      return sp.data() - s.text.data();
    }
  }
}

// The start of the first line at or after pos (a line start) that matches,
// or npos.
size_t nextMatchingLine(Scan& s, size_t pos) {
  std::string_view text = s.text;
  if (s.mode == ScanMode::EveryLine) {
    for (size_t next; pos < text.size(); pos = next) {
      if (matches(s.ls, lineAt(text, pos, &next))) return pos;
    }
    return npos;
  }
  while (pos < text.size()) {
    size_t at = candidate(s, pos);
    if (at == npos) return npos;
    const void* lf = memrchr(text.data() + pos, '\n', at - pos);
    size_t start = lf ? static_cast<const char*>(lf) - text.data() + 1 : pos;
    if (start >= text.size()) return npos;
    size_t next;
    std::string_view line = lineAt(text, start, &next);
    if (s.mode == ScanMode::Exact || matches(s.ls, line)) return start;
    pos = next;
  }
  return npos;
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

std::string buildPattern(std::string_view term) {
  std::string p = "(";
  p.append(term);
  p += ')';
  return insensitive ? "(?i)" + p : p;
}

// The term inside a pattern made by buildPattern.
std::string_view termOf(std::string_view pattern) {
  if (pattern.substr(0, 4) == "(?i)") pattern.remove_prefix(4);
  return pattern.substr(1, pattern.size() - 2);
}

// Whether matches in a buffer of LF-separated lines, with (?m), fall where
// matches in each line would: not with \A, \z, \C, or multi-line turned off.
// Reads the whole pattern, since a term that begins with "?" turns the
// wrapping group into a flag group.
bool bufferSafe(std::string_view pattern) {
  for (const char* s : {"\\A", "\\z", "\\C"}) {
    if (pattern.find(s) != std::string_view::npos) return false;
  }
  for (size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    size_t end = pattern.find_first_of(":)", at + 2);
    std::string_view flags = pattern.substr(at + 2, end - at - 2);
    size_t minus = flags.find('-');
    if (minus != std::string_view::npos &&
        flags.find('m', minus) != std::string_view::npos) {
      return false;
    }
  }
  return true;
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
  m->endAnchor = pattern.find('$') != std::string::npos;
  // RE2's range leaves out alternatives that begin with \b or \B, so it is
  // trusted only without them.
  std::string_view term = termOf(pattern);
  std::string min, max;
  m->nonAsciiStart = !m->mayMatchEmpty &&
                     term.find("\\b") == std::string_view::npos &&
                     term.find("\\B") == std::string_view::npos &&
                     m->re->PossibleMatchRange(&min, &max, 4) && !min.empty() &&
                     static_cast<unsigned char>(min[0]) >= 0x80;
  const bool caseless = pattern.size() > term.size() + 2;
  m->plan = planLiterals(term, caseless);
  m->prefilter = {};
  // Where a term has a literal to filter on, the literal finder measured
  // faster than the prefilter (a required literal, or up to three words);
  // Hyperscan finds more words at once faster, and RE2 then confirms.
  constexpr size_t kFinderWords = 3;
  bool manyWords =
      m->plan.kind == LiteralPlan::Exact && m->plan.words.size() > kFinderWords;
  if (!m->mayMatchEmpty && (m->plan.kind == LiteralPlan::None || manyWords) &&
      makePrefilter(term, caseless, &m->prefilter) && manyWords) {
    m->plan = {};
  }
  m->finders.clear();
  m->replacementWord = false;
  for (const std::string& w : m->plan.words) {
    m->finders.push_back(makeFinder(w));
    if (w.find("\xef\xbf\xbd") != std::string::npos) m->replacementWord = true;
  }
  m->bufRe.reset();
  if (bufferSafe(pattern)) {
    opts.set_never_nl(true);
    auto re = std::make_unique<RE2>("(?m)" + pattern, opts);
    if (re->ok()) m->bufRe = std::move(re);
  }
  return true;
}

Matcher threadMatcher(const std::string& pattern) {
  Matcher m;
  std::string error;
  if (!compileMatcher(pattern, &m, &error)) std::abort();  // accepted at start
  return m;
}

bool lineMatches(const Matcher& m, std::string_view line) {
  LineSearch ls{m, false, {}};
  return matches(ls, line);
}

bool hasMatchingLine(std::string_view text, const Matcher& m) {
  LineSearch ls{m, false, {}};
  Scan scan = startScan(text, m, ls);
  return nextMatchingLine(scan, 0) != npos;
}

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

SearchResult searchFile(int fd, std::string_view name, const Matcher& m,
                        ReadBuffer& buf, ReportOut& out, int64_t size,
                        bool textOnly) {
  SearchResult r;
  // First pass, piece by piece as it is read: is the stream text, is there a
  // matching line, and where is the first one? Offsets are into the text the
  // reader holds now, which starts `droppedLines` lines into the stream.
  size_t firstHit = std::string_view::npos;
  size_t keep = 0;  // once there is a hit: where its report may reach back to
  size_t scanned = 0;
  uint64_t droppedLines = 0;
  LinesReady onLines = [&](std::string_view text, size_t end) {
    // Only the new lines: a scan checks its whole text (CR bytes, UTF-8),
    // and a line start sees the same context whatever comes before it.
    std::string_view piece = text.substr(scanned, end - scanned);
    scanned = end;
    if (textOnly && !file::LinesAreText(piece.data(), piece.size())) {
      r.binary = true;
      return false;
    }
    if (firstHit != std::string_view::npos) return true;
    LineSearch ls{m, textOnly, {}};
    Scan scan = startScan(piece, m, ls);
    size_t hit = nextMatchingLine(scan, 0);
    if (hit != std::string_view::npos) {
      firstHit = end - piece.size() + hit;
      keep = contextStart(text, firstHit);
    }
    return true;
  };
  // What the report needs: nothing for -l, else the lines from the first
  // hit's context on; before a hit, the last lines scanned that could be its
  // context.
  FrontUnneeded unneeded = [&](std::string_view text) {
    size_t gone = 0;
    if (!out.wanted) {
      gone = scanned;
    } else if (firstHit != std::string_view::npos) {
      gone = keep;
      firstHit -= keep;
      keep = 0;
    } else {
      gone = contextStart(text, scanned);
    }
    if (out.wanted) droppedLines += countLines(text.data(), gone);
    scanned -= gone;
    return gone;
  };
  // A report of every line that does not match needs the whole text.
  const bool whole = inverse && out.wanted;
  StreamText st =
      readStream(fd, buf, &onLines, size, whole ? nullptr : &unneeded);
  // Lines delivered without a call (before a long line, or cut by an error).
  if (textOnly && !r.binary &&
      !file::LinesAreText(st.text.data() + scanned, st.text.size() - scanned)) {
    r.binary = true;
  }
  if (r.binary) return r;
  if (st.end != LineEnd::Eof) {
    r.error = streamError(name, st) + "\n";
    return r;
  }
  r.hasMatch = firstHit != std::string_view::npos;
  if (!out.wanted || (!r.hasMatch && !inverse)) return r;

  // Second pass: the report, now that the whole stream is known to be good.
  size_t from = 0;
  uint64_t index = 0;
  if (!inverse && r.hasMatch) {
    from = firstHit;
    index = droppedLines + countLines(st.text.data(), firstHit);
  }
  appendReport(st.text, from, st.text.size(), index, m, out, textOnly);
  return r;
}

namespace {

constexpr size_t kMinPieceBytes = 4 << 20;

// Standard input when it is a regular file: mapped instead of copied, and
// read from its current offset.
struct MappedInput {
  void* base = nullptr;
  size_t mapped = 0;
  std::string_view text;
  off_t end = 0;  // the file offset just past text
};

bool mapStdin(MappedInput* in) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (offset < 0 || offset >= st.st_size) return false;
  off_t start = offset - offset % sysconf(_SC_PAGESIZE);
  size_t len = static_cast<size_t>(st.st_size - start);
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, STDIN_FILENO, start);
  if (p == MAP_FAILED) return false;
  madvise(p, len, MADV_SEQUENTIAL);
  in->base = p;
  in->mapped = len;
  in->text = std::string_view(static_cast<const char*>(p) + (offset - start),
                              static_cast<size_t>(st.st_size - offset));
  in->end = st.st_size;
  return true;
}

// A mapped file that shrinks under us turns reads past its new end into
// SIGBUS: report it like any failed read, once, and stop.
void onSigbus(int) {
  static const char kMsg[] = "read /dev/stdin: file shrank while being read\n";
  ssize_t ignored = write(STDOUT_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
  _exit(0);
}

// The report of a large text, built by several threads on line-aligned
// pieces and written in order.
void reportInPieces(std::string_view text, const std::string& pattern) {
  size_t threads = std::clamp<size_t>(usableCores(), 1, 16);
  size_t pieces = std::min(threads * 4, text.size() / kMinPieceBytes + 1);
  std::vector<size_t> bounds{0};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = text.size() / pieces * k;
    const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
    size_t start =
        lf ? static_cast<const char*>(lf) - text.data() + 1 : text.size();
    if (start > bounds.back() && start < text.size()) bounds.push_back(start);
  }
  bounds.push_back(text.size());
  pieces = bounds.size() - 1;

  // Each piece's first line number comes from counting the pieces before it.
  std::vector<uint64_t> firstIndex(pieces + 1, 0);
  std::atomic<size_t> nextPiece{0};
  size_t workers = std::min(threads, pieces);
  runThreads(workers, [&] {
    for (size_t k; (k = nextPiece.fetch_add(1)) < pieces;) {
      firstIndex[k + 1] =
          countLines(text.data() + bounds[k], bounds[k + 1] - bounds[k]);
    }
  });
  for (size_t k = 0; k < pieces; ++k) firstIndex[k + 1] += firstIndex[k];

  OrderedOutput ordered;
  std::atomic<bool> any{false};
  nextPiece = 0;
  runThreads(workers, [&] {
    Matcher m = threadMatcher(pattern);
    for (size_t k; (k = nextPiece.fetch_add(1)) < pieces;) {
      ReportOut out;
      out.chunk = kReportChunk;
      out.flush = [&](std::string& t) { emit(ordered, k, t); };
      appendReport(text, bounds[k], bounds[k + 1], firstIndex[k], m, out);
      if (out.any) any = true;
      emit(ordered, k, out.text);
      finish(ordered, k);
    }
  });
  if (any) writeOut("\n");
}

}  // namespace

void printReport(std::string_view text, const Matcher& m) {
  ReportOut out;
  out.chunk = kReportChunk;
  out.flush = [](std::string& t) { writeOut(t); };
  appendReport(text, 0, text.size(), 0, m, out);
  if (out.any) {
    out.text += '\n';
    writeOut(out.text);
  }
}

void stdInSearch(const Matcher& m) {
  MappedInput in;
  if (!mapStdin(&in)) {
    streamSearch(STDIN_FILENO, m);
    return;
  }
  signal(SIGBUS, onSigbus);
  StreamText st;
  st.text = in.text;
  size_t from = 0;
  if (findLongLine(in.text.data(), in.text.size(), &from)) {
    st.end = LineEnd::TooLong;
    st.text = in.text.substr(0, from);
  }
  // Leave the offset where the search stopped reading, not at the end of a
  // file that may have grown since: what was added is the next reader's.
  lseek(STDIN_FILENO, in.end, SEEK_SET);
  if (st.end != LineEnd::Eof) {
    writeOut(streamError("/dev/stdin", st) + "\n");
  } else if (st.text.size() >= 2 * kMinPieceBytes) {
    reportInPieces(st.text, m.re->pattern());
  } else {
    printReport(st.text, m);
  }
  munmap(in.base, in.mapped);
}
