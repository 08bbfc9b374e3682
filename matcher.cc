// The matcher: a line's matches, a stray byte's repair, and the scan of a
// buffer for the lines that match. Tested by tests/search_test.cc and
// tests/prefilter_test.cc.
#include "matcher.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "lines.h"
#include "settings.h"
#include "utf8.h"

namespace {

bool isBoundary(std::string_view s, size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

bool subjectMatches(const Matcher& m, std::string_view subject) {
  if (!m.matchesEmptyString) {
    return m.re->Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
  }
  size_t ms, me;
  return nextMatch(*m.re, subject, 0, &ms, &me);
}

}  // namespace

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

size_t nextChar(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos + 1;
  do {
    ++pos;
  } while (!isBoundary(s, pos));
  return pos;
}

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

namespace {

// Keeps line's first match for its highlight, but under -v, where no
// highlight follows.
void keepFirst(LineSearch& ls, std::string_view line, Span first) {
  if (inverse) return;
  ls.confirmed = line;
  ls.first = first;
}

}  // namespace

bool matches(LineSearch& ls, std::string_view line) {
  if (inverse && ls.m.lineWay != LineWay::Occurrences) {
    // Under -v only whether it matches counts: no highlight follows.
    ls.confirmed = {};
    std::string_view subject = line;
    if (!ls.textValid && !validUtf8(line)) {
      repair(line, ls.scratch);
      subject = ls.scratch.text;
    }
    return subjectMatches(ls.m, subject);
  }
  LineMatches all(ls, line);
  size_t ms, me;
  if (!all.next(0, &ms, &me)) return false;
  keepFirst(ls, line, {ms, me});
  return true;
}

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kUnknown = npos - 1;

}  // namespace

Scan startScan(std::string_view text, const Matcher& m, LineSearch& ls) {
  Scan s{text, m, ls, ScanMode::EveryLine, kUnknown, {}, {}};
  if (m.replacementWord && !ls.textValid && !validUtf8(text)) {
    return s;  // each line is searched through its repaired copy
  }
  s.mode = m.scan;
  if (s.mode == ScanMode::Prefilter || s.mode == ScanMode::Regex) {
    // A buffer search sees a line's removed CR still before its LF, which
    // only "$" can tell; Hyperscan reads UTF-8 only, and RE2 alone does not
    // read a stray byte as one character.
    const bool clean = (!m.endAnchor || std::memchr(text.data(), '\r',
                                                    text.size()) == nullptr) &&
                       (ls.textValid || validUtf8(text));
    if (clean) {
      ls.textValid = true;
    } else {
      s.mode = m.scanOther;
    }
  }
  return s;
}

namespace {

// The nearest occurrence of any plan word, remembered until the scan passes
// it, so that lines after a confirmed miss do not search again.
size_t nearestWord(Scan& s, size_t pos) {
  auto stale = [&](size_t at) {
    return at == kUnknown || (at != npos && at < pos);
  };
  const std::vector<Finder>& words = s.m.finders;
  if (words.size() <= kMaxPassNeedles) {
    if (stale(s.nextWord)) {
      s.nextWord = s.count && words.size() == 1
                       ? findCounting(words[0], s.text.data(), s.text.size(),
                                      pos, s.count)
                       : findAny(words, s.text.data(), s.text.size(), pos);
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
      if (s.m.wordsDb.db) return nextCandidate(s.m.wordsDb, s.pre, s.text, pos);
      if (s.m.words) return s.m.words->nextHit(s.text, pos);
      return nearestWord(s, pos);
    case ScanMode::Literal:
      return nearestWord(s, pos);
    case ScanMode::Folded:
      if (s.nextWord == kUnknown || (s.nextWord != npos && s.nextWord < pos)) {
        s.nextWord = findFolded(s.m.folded, s.text.data(), s.text.size(), pos);
      }
      return s.nextWord;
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

}  // namespace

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
    if (s.mode == ScanMode::Exact || s.mode == ScanMode::Folded) {
      // The word found is the term, and its first place in the line.
      if (s.m.hitIsFirstMatch && s.m.lineWay == LineWay::Occurrences) {
        keepFirst(s.ls, line, {at - start, at - start + s.m.term.word.size()});
      }
      return start;
    }
    if (matches(s.ls, line)) return start;
    pos = next;
  }
  return npos;
}

bool wordListMatches(const Matcher& m, std::string_view line, LineSearch& ls) {
  ls.wordMatches.clear();
  if (!m.wordsDb.db) {
    m.words->occurrences(line, &ls.spans);
  } else if (wordSpans(m.wordsDb, line, &ls.spans)) {
    for (WordSpan& w : ls.spans) w.start = w.end - m.words->length(w.id);
  } else {
    return false;
  }
  std::sort(ls.spans.begin(), ls.spans.end(),
            [&](const WordSpan& a, const WordSpan& b) {
              if (a.start != b.start) return a.start < b.start;
              return m.wordAlternative[a.id] < m.wordAlternative[b.id];
            });
  size_t pos = 0;
  for (const WordSpan& w : ls.spans) {
    if (w.start < pos) continue;
    ls.wordMatches.push_back({w.start, w.end});
    pos = w.end;
  }
  return true;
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
