// The matcher. Tested by tests/search_test.cc and tests/prefilter_test.cc.
#include "matcher.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "errors.h"
#include "lines.h"
#include "settings.h"
#include "syntax.h"
#include "syntax_query.h"
#include "tuning.h"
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
  if (inverse && !ls.m.literal) {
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
  if (m.plan.kind == LiteralPlan::Exact || m.wordList) {
    s.mode = ScanMode::Exact;
  } else if (m.foldedScan) {
    s.mode = ScanMode::Folded;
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
      if (s.m.words.db) return nextCandidate(s.m.words, s.pre, s.text, pos);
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
      if (s.m.literal && (s.mode == ScanMode::Folded || s.m.termIsPlanWord)) {
        keepFirst(s.ls, line, {at - start, at - start + s.m.term.word.size()});
      }
      return start;
    }
    if (matches(s.ls, line)) return start;
    pos = next;
  }
  return npos;
}

std::string buildPattern(std::string_view term) {
  std::string p = "(";
  p.append(term);
  p += ')';
  return insensitive ? "(?i)" + p : p;
}

namespace {

// Whether matches in a buffer of LF-separated lines, with (?m), fall where
// matches in each line would: not with \A, \z or \C, nor with "^" or "$"
// where (?-m) makes them ends of the text.
bool bufferSafe(const Node& root) {
  return !holds(root, Node::TextStart) && !holds(root, Node::TextEnd) &&
         !holds(root, Node::AnyByte);
}

// A buffer search sees a line's removed CR before its LF: only an end
// anchor can tell.
bool endAnchor(const Node& root) {
  return holds(root, Node::LineEnd) || holds(root, Node::TextEnd);
}

// RE2's range leaves out alternatives that begin with \b or \B, so it is
// trusted only without them.
bool startsNonAscii(const RE2& re, const Node& root) {
  std::string min, max;
  return !holds(root, Node::WordBoundary) &&
         !holds(root, Node::NotWordBoundary) &&
         re.PossibleMatchRange(&min, &max, 4) && !min.empty() &&
         static_cast<unsigned char>(min[0]) >= 0x80;
}

// What a pattern's tree tells the shortcuts.
struct Reading {
  std::string pattern;
  bool parsed = false;  // false: RE2 alone reads every line
  bool endAnchor = false;
  bool nonAsciiStart = false;
  bool mayMatchEmpty = true;  // somewhere in a line, from the tree
  bool bufferSafe = false;
  LiteralPlan plan;
  bool literal = false;
  LiteralTerm term;
  std::string hyperscan;  // "" where the tree is not for the prefilter
  bool caseless = false;
  WordList list;  // where the term is a list of words
};

std::shared_ptr<const Reading> readPattern(const std::string& pattern,
                                           const RE2& re,
                                           bool matchesEmptyString) {
  auto r = std::make_shared<Reading>();
  r->pattern = pattern;
  Node root;
  if (!parseSyntax(pattern, &root)) return r;
  r->parsed = true;
  r->endAnchor = endAnchor(root);
  r->mayMatchEmpty = mayMatchEmpty(root);
  r->nonAsciiStart = !matchesEmptyString && startsNonAscii(re, root);
  r->bufferSafe = bufferSafe(root);
  r->plan = planLiterals(root);
  r->literal = literalTerm(root, &r->term);
  if (!matchesEmptyString) r->hyperscan = prefilterPattern(root, &r->caseless);
  wordList(root, &r->list);
  return r;
}

// Every thread's matcher compiles the same pattern: its tree, which for a
// long term costs megabytes, is read once, by the first.
std::shared_ptr<const Reading> readingOf(const std::string& pattern,
                                         const RE2& re,
                                         bool matchesEmptyString) {
  static std::mutex mu;
  static std::shared_ptr<const Reading> last;
  std::lock_guard lock(mu);
  if (!last || last->pattern != pattern) {
    last = readPattern(pattern, re, matchesEmptyString);
  }
  return last;
}

// Where a term has a literal to filter on, the literal finder measured
// faster than the prefilter (a required literal, or up to tuning.finderWords
// words); Hyperscan finds more words at once faster, and RE2 then confirms.
void chooseFilters(const Reading& r, Matcher* m) {
  // One word with folded letters: every match is an occurrence where each
  // folded letter is in either ASCII case, unless the letter is k or s,
  // which also fold to characters outside ASCII (KELVIN SIGN, LONG S).
  auto foldsInAscii = [&] {
    for (size_t i = 0; i < r.term.word.size(); ++i) {
      if (r.term.folded[i] && (r.term.word[i] == 'k' || r.term.word[i] == 's'))
        return false;
    }
    return true;
  };
  if (r.literal && r.term.anyFolded && foldsInAscii() &&
      makeFoldedFinder(r.term.word, r.term.folded, &m->folded)) {
    m->foldedScan = true;
    return;
  }
  m->plan = r.plan;
  for (const std::string& w : m->plan.words) {
    if (w.find("\xef\xbf\xbd") != std::string::npos) m->replacementWord = true;
  }
  bool manyWords = m->plan.kind == LiteralPlan::Exact &&
                   m->plan.words.size() > tuning.finderWords;
  // A list of words, exact or under -i: Hyperscan's literal matcher finds
  // them all in one pass at memory speed, and compiles thousands in
  // milliseconds; their occurrences are the term's matches. Other exact
  // word sets of a term are found the same way, a line holding one being a
  // match, and RE2 highlights.
  if (r.list.alternatives > tuning.finderWords &&
      makeWordsPrefilter(r.list.words, r.list.caseless, &m->words)) {
    m->plan = {};
    m->wordList = true;
    m->wordAlternative = r.list.alternative;
    for (const std::string& w : r.list.words) {
      m->wordBytes.push_back(static_cast<uint32_t>(w.size()));
    }
    return;
  }
  if (manyWords &&
      makeWordsPrefilter(m->plan.words,
                         std::vector<bool>(m->plan.words.size(), false),
                         &m->words)) {
    return;
  }
  // Hundreds of words and more: RE2's DFA alone (tuning.h says why).
  // Hyperscan compiles a long expression slowly, a folded one slower: 500
  // alternated words under -i took 0.57 s to start, 200 took 0.11 s.
  const size_t longest = r.caseless ? 2000 : 8000;
  if (manyWords && m->plan.words.size() > tuning.re2AloneWords) {
    m->plan = {};
  } else if (!r.hyperscan.empty() && r.hyperscan.size() <= longest &&
             (m->plan.kind == LiteralPlan::None || manyWords) &&
             makePrefilter(r.hyperscan, r.caseless, &m->prefilter) &&
             manyWords) {
    m->plan = {};
  }
  for (const std::string& w : m->plan.words)
    m->finders.push_back(makeFinder(w));
}

}  // namespace

bool compileMatcher(const std::string& pattern, Matcher* m,
                    std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // As much DFA memory as a long pattern needs (tuning.h says why).
  opts.set_max_mem(std::clamp<int64_t>(
      static_cast<int64_t>(pattern.size()) * tuning.re2MemPerPatternByte,
      tuning.re2MinMem, tuning.re2MaxMem));
  *m = Matcher{};
  m->re = std::make_unique<RE2>(pattern, opts);
  if (!m->re->ok()) {
    *error = "invalid search pattern " + quote(pattern) + ": " + m->re->error();
    return false;
  }
  m->matchesEmptyString = m->re->Match("", 0, 0, RE2::UNANCHORED, nullptr, 0);
  m->mayMatchEmpty = true;  // unless the tree says otherwise
  std::shared_ptr<const Reading> r =
      readingOf(pattern, *m->re, m->matchesEmptyString);
  if (!r->parsed) return true;
  m->endAnchor = r->endAnchor;
  m->mayMatchEmpty = r->mayMatchEmpty || m->matchesEmptyString;
  m->nonAsciiStart = r->nonAsciiStart;
  m->literal = r->literal;
  m->term = r->term;
  chooseFilters(*r, m);
  m->termIsPlanWord =
      !m->term.anyFolded && m->plan.kind == LiteralPlan::Exact &&
      m->plan.words.size() == 1 && m->plan.words[0] == m->term.word;
  // An exact plan, a word list or a folded term always scans by its words:
  // the buffer regex would never run.
  const bool scansByWords =
      m->plan.kind == LiteralPlan::Exact || m->wordList || m->foldedScan;
  if (r->bufferSafe && !scansByWords) {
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

bool wordListMatches(const Matcher& m, std::string_view line, LineSearch& ls) {
  ls.wordMatches.clear();
  if (!wordSpans(m.words, line, &ls.spans)) return false;
  for (WordSpan& w : ls.spans) w.start = w.end - m.wordBytes[w.id];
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
