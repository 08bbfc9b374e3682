// Compiling a term: RE2 for a line and for buffers, its syntax tree read
// once per process for the shortcuts, and the way its lines are found
// chosen from what the tree tells. Tested by tests/search_test.cc and
// tests/prefilter_test.cc.
#include <algorithm>
#include <memory>
#include <mutex>

#include "errors.h"
#include "matcher.h"
#include "settings.h"
#include "syntax.h"
#include "syntax_query.h"
#include "tuning.h"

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
  // The words of the list, or of an exact plan, found all at once.
  std::shared_ptr<const WordSet> listSet, planSet;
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
  if (wordList(root, &r->list) && r->list.alternatives > tuning.finderWords) {
    r->listSet = WordSet::make(r->list.words, r->list.caseless);
  }
  if (!r->listSet && r->plan.kind == LiteralPlan::Exact &&
      r->plan.words.size() > tuning.finderWords) {
    r->planSet = WordSet::make(r->plan.words,
                               std::vector<bool>(r->plan.words.size(), false));
  }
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
    m->scan = m->scanOther = ScanMode::Folded;
    return;
  }
  m->plan = r.plan;
  for (const std::string& w : m->plan.words) {
    if (w.find("\xef\xbf\xbd") != std::string::npos) m->replacementWord = true;
  }
  bool manyWords = m->plan.kind == LiteralPlan::Exact &&
                   m->plan.words.size() > tuning.finderWords;
  // A list of words, exact or under -i: the word set finds them all in one
  // pass, and their occurrences are the term's matches. Other exact word
  // sets of a term are found the same way, a line holding one being a
  // match, and RE2 highlights. Hyperscan's literal matcher scans faster,
  // but for the set that skips to its start bytes past tuning.skipWords
  // words, and is worth its compile up to tuning.hyperscanWords.
  auto take = [&](const std::shared_ptr<const WordSet>& set,
                  const std::vector<std::string>& words,
                  const std::vector<bool>& caseless) {
    m->words = set;
    const size_t n = set->words();
    if (n <= tuning.hyperscanWords &&
        (n <= tuning.skipWords || !set->skipsToStarts())) {
      makeWordsPrefilter(words, caseless, &m->wordsDb);
    }
  };
  if (r.listSet) {
    m->plan = {};
    take(r.listSet, r.list.words, r.list.caseless);
    m->lineWay = LineWay::Words;
    m->wordAlternative = r.list.alternative;
    return;
  }
  if (manyWords && r.planSet) {
    take(r.planSet, m->plan.words,
         std::vector<bool>(m->plan.words.size(), false));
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

// How a buffer is searched, from the filters chosen: the first way that
// applies, and for text that is not clean where that way needs it clean,
// the first of the rest that does not.
void chooseScan(const Reading& r, Matcher* m) {
  if (m->plan.kind == LiteralPlan::Exact || m->lineWay == LineWay::Words) {
    m->scan = m->scanOther = ScanMode::Exact;
    return;
  }
  if (m->scan == ScanMode::Folded) return;
  ScanMode other = m->plan.kind == LiteralPlan::Required ? ScanMode::Literal
                   : r.nonAsciiStart                     ? ScanMode::NonAscii
                                                         : ScanMode::EveryLine;
  m->scanOther = other;
  if (m->prefilter.db) {
    m->scan = ScanMode::Prefilter;
  } else if (other == ScanMode::EveryLine && m->bufRe) {
    m->scan = ScanMode::Regex;
  } else {
    m->scan = other;
  }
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
  m->term = r->term;
  chooseFilters(*r, m);
  const bool folded = m->scan == ScanMode::Folded;
  const bool words = m->lineWay == LineWay::Words;
  const bool exact = m->plan.kind == LiteralPlan::Exact;
  // An exact plan, a word list or a folded term always scans by its words:
  // the buffer regex would never run.
  if (r->bufferSafe && !exact && !words && !folded) {
    opts.set_never_nl(true);
    auto re = std::make_unique<RE2>("(?m)" + pattern, opts);
    if (re->ok()) m->bufRe = std::move(re);
  }
  if (r->literal && !words) m->lineWay = LineWay::Occurrences;
  // The word the scan finds is the term, and its first place in the line.
  const bool termIsPlanWord = !m->term.anyFolded && exact &&
                              m->plan.words.size() == 1 &&
                              m->plan.words[0] == m->term.word;
  m->hitIsFirstMatch = r->literal && (folded || termIsPlanWord);
  chooseScan(*r, m);
  return true;
}

Matcher threadMatcher(const std::string& pattern) {
  Matcher m;
  std::string error;
  if (!compileMatcher(pattern, &m, &error)) std::abort();  // accepted at start
  return m;
}
