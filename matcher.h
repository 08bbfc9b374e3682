// The matcher: a term compiled for one line and for whole buffers, and the
// search of a text for the lines that match: candidates from the literal
// finders, Hyperscan, a non-ASCII byte or RE2 in multi-line mode, each
// confirmed on its line by RE2. Tested by tests/search_test.cc and
// tests/prefilter_test.cc.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "finder.h"
#include "literal_plan.h"
#include "literal_term.h"
#include "prefilter.h"
#include "utf8.h"
#include "word_set.h"

/// "(" + term + ")", prefixed by "(?i)" when `insensitive` is set.
std::string buildPattern(std::string_view term);

/// How a buffer is searched for the lines that may match, each candidate's
/// line then confirmed where the way says nothing more of it.
enum class ScanMode {
  Exact,      // a plan's words (or a word list's): a line holding one matches
  Folded,     // the folded term's occurrences
  Prefilter,  // Hyperscan's prefilter, confirmed by RE2; clean text only
  Literal,    // a required literal, confirmed by RE2
  NonAscii,   // every match starts with a non-ASCII byte
  Regex,      // RE2 over the whole buffer, confirmed; clean text only
  EveryLine   // each line by itself
};

/// How a line's matches are found: RE2's, at character starts; a fixed
/// term's occurrences; a word list's words, leftmost first.
enum class LineWay { Regex, Occurrences, Words };

/// A compiled search pattern. Each thread that searches owns one, since a
/// shared RE2 contends on its DFA cache.
struct Matcher {
  std::unique_ptr<RE2> re;          // matches one line
  std::unique_ptr<RE2> bufRe;       // finds match candidates in a whole buffer
  bool matchesEmptyString = false;  // "" itself holds a match
  // Some match may be empty somewhere in a line (\b does, though "" holds
  // none of its matches); true where the tree could not be read.
  bool mayMatchEmpty = true;
  bool endAnchor = false;  // the pattern holds "$" or \z
  // A plan word holds U+FFFD, which a stray byte also reads as: its bytes
  // are not the only way to match it in text that is not valid UTF-8.
  bool replacementWord = false;
  // The ways chosen when the term is compiled: how a line's matches are
  // found, and how a buffer is searched in clean text (no CR where an end
  // anchor could see it, valid UTF-8) and in any other. Where the term is
  // a fixed string (LineWay::Occurrences), a hit of an Exact or Folded scan
  // may be its line's first match; a line matched any other way is
  // confirmed whatever the scan found.
  LineWay lineWay = LineWay::Regex;
  ScanMode scan = ScanMode::EveryLine;
  ScanMode scanOther = ScanMode::EveryLine;
  bool hitIsFirstMatch = false;
  LiteralTerm term;
  LiteralPlan plan;
  std::vector<Finder> finders;  // one per plan word, where words has no db
  // All plan words at once, or the words of a word list: the word set,
  // shared by every thread's matcher, and where it scans faster, Hyperscan's
  // literal matcher of the same words.
  std::shared_ptr<const WordSet> words;
  Prefilter wordsDb;
  // Where the term is a list of words (literal_plan.h), its matches are the
  // words' occurrences, leftmost first, without RE2: per word of `words`,
  // the alternative it spells.
  std::vector<uint32_t> wordAlternative;
  Prefilter prefilter;  // db is null where the term can't have one
  // Where the term is a fixed string with letters folded to ASCII alone
  // (none is k or s), its matches are the occurrences this finds.
  FoldedFinder folded;
};

/// Compiles pattern quietly (RE2 never writes to stderr itself), and reads
/// its syntax tree once for the shortcuts. On failure returns false with the
/// message to print in *error.
bool compileMatcher(const std::string& pattern, Matcher* m, std::string* error);

/// A matcher for a pattern that compileMatcher has already accepted once, for
/// a thread of its own.
Matcher threadMatcher(const std::string& pattern);

/// Whether some match of the pattern in line starts on a character boundary.
bool lineMatches(const Matcher& m, std::string_view line);

/// Whether some line of text (LF-separated lines) matches.
bool hasMatchingLine(std::string_view text, const Matcher& m);

// A line that is not valid UTF-8, with each stray byte replaced by U+FFFD so
// that RE2 sees it as one character, and for each byte of `text` the offset
// of the original byte it stands for.
struct Repaired {
  std::string text;
  std::vector<uint32_t> origin;  // text.size() + 1 entries
};

/// Fills r with line, repaired.
void repair(std::string_view line, Repaired& r);

/// The position one character after pos (one byte past the end at the end).
size_t nextChar(std::string_view s, size_t pos);

/// The leftmost match at or after pos that RE2 finds in subject, skipping
/// empty matches that fall inside a multi-byte character: those are between
/// bytes, not between characters, so they are no match at all.
bool nextMatch(const RE2& re, std::string_view subject, size_t pos, size_t* ms,
               size_t* me);

/// A match in a line, or in the line's repaired copy.
struct Span {
  size_t start = 0, end = 0;
};

/// Matches the lines of one stream. Valid text is searched as it is; a line
/// that is not valid UTF-8 is searched through a repaired copy.
struct LineSearch {
  const Matcher& m;
  bool textValid;
  Repaired scratch;
  // The line RE2 confirmed last and its first match, kept (except under -v,
  // where no highlight follows) so that its highlight starts after it.
  std::string_view confirmed = {};
  Span first = {};
  // A word list's occurrences in a line, and its matches.
  std::vector<WordSpan> spans = {};
  std::vector<Span> wordMatches = {};
};

/// A word list's matches in line, leftmost first: at the leftmost place a
/// word occurs, the first alternative that occurs there, then on from its
/// end, as RE2 would find them. False where the scan failed.
bool wordListMatches(const Matcher& m, std::string_view line, LineSearch& ls);

/// The matches of one line, the one walk both selecting a line and
/// highlighting it take: a fixed term's occurrences, a word list's words,
/// or RE2's matches at character starts, in the line or in its repaired
/// copy. The first is the one that selected the line where the selection
/// kept it (LineSearch::confirmed), found again otherwise.
class LineMatches {
 public:
  LineMatches(LineSearch& ls, std::string_view line);
  /// The leftmost match at or after pos (an offset in subject), in *ms and
  /// *me; false where there is none.
  bool next(size_t pos, size_t* ms, size_t* me);
  /// What the offsets are in: the line, or its repaired copy.
  std::string_view subject() const { return subject_; }
  /// For a repaired copy, the line's offset for each of subject's; null
  /// where subject is the line.
  const uint32_t* origin() const { return origin_; }

 private:
  LineSearch& ls_;
  std::string_view line_, subject_;
  const uint32_t* origin_ = nullptr;
  bool known_ = false;  // the first match is ls_.first
  bool words_ = false;  // a word list's, in ls_.wordMatches
  size_t word_ = 0;     // the next of them to look at
};

/// Whether some match in line starts on a character boundary.
bool matches(LineSearch& ls, std::string_view line);

// Inline: a highlight takes them for every match of every line it prints.
inline LineMatches::LineMatches(LineSearch& ls, std::string_view line)
    : ls_(ls), line_(line), subject_(line) {
  const Matcher& m = ls.m;
  known_ =
      ls.confirmed.data() == line.data() && ls.confirmed.size() == line.size();
  ls.confirmed = {};
  if (m.lineWay == LineWay::Words && wordListMatches(m, line, ls)) {
    words_ = true;
    known_ = false;
    return;
  }
  if (m.lineWay != LineWay::Occurrences && !ls.textValid && !validUtf8(line)) {
    repair(line, ls.scratch);
    subject_ = ls.scratch.text;
    origin_ = ls.scratch.origin.data();
  }
}

inline bool LineMatches::next(size_t pos, size_t* ms, size_t* me) {
  const Matcher& m = ls_.m;
  if (known_) {
    known_ = false;
    *ms = ls_.first.start;
    *me = ls_.first.end;
    return true;
  }
  if (words_) {
    const std::vector<Span>& w = ls_.wordMatches;
    while (word_ < w.size() && w[word_].start < pos) ++word_;
    if (word_ == w.size()) return false;
    *ms = w[word_].start;
    *me = w[word_].end;
    return true;
  }
  if (m.lineWay == LineWay::Occurrences) {
    return nextOccurrence(m.term, line_, pos, ms, me);
  }
  // Every match holds a plan word, and only an empty one fits at the end:
  // past the first match, where neither can follow, RE2 need not be asked
  // (a line is looked at for its first because a word was found in it).
  if (pos >= subject_.size() && !m.mayMatchEmpty) return false;
  if (pos > 0 && !m.finders.empty() &&
      findAny(m.finders, subject_.data(), subject_.size(), pos) ==
          std::string_view::npos) {
    return false;
  }
  return nextMatch(*m.re, subject_, pos, ms, me);
}

/// The search of one text for its matching lines: the whole buffer is
/// searched for candidates and each candidate's line is confirmed with the
/// one-line semantics; every line is tested where a buffer search could miss
/// a match.
struct Scan {
  std::string_view text;
  const Matcher& m;
  LineSearch& ls;
  ScanMode mode = ScanMode::EveryLine;
  // The next occurrence of a plan word or the folded term, or not known yet.
  size_t nextWord;
  PrefilterScan pre;
  std::vector<size_t> wordAt;  // each word's, past kMaxPassNeedles words
  // Where set, the lines of text the search of a single word passes are
  // counted into it on the way.
  LineCount* count = nullptr;
};

/// A scan of text; ls.textValid may already say that text is valid UTF-8.
Scan startScan(std::string_view text, const Matcher& m, LineSearch& ls);

/// The start of the first line at or after pos (a line start) that matches,
/// or npos.
size_t nextMatchingLine(Scan& s, size_t pos);
