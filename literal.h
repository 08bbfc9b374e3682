// Literal shortcuts for the buffer search: what plain text a pattern's syntax
// tree requires, and a fast substring finder. Tested by tests/literal_test.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "syntax.h"

/// What a pattern tells about the text its matches contain.
struct LiteralPlan {
  enum Kind {
    None,      // nothing usable
    Exact,     // a line matches exactly when it holds one of `words`
    Required,  // every match holds words[0]; a hit must still be confirmed
  };
  Kind kind = None;
  std::vector<std::string> words;
};

/// What a pattern's tree promises of the lines it matches. Case-insensitive
/// parts promise nothing.
LiteralPlan planLiterals(const Node& root);

/// A substring search that filters 16 positions at a time on two of the
/// needle's rarest bytes.
struct Finder {
  std::string needle;
  size_t first = 0;  // offsets of the two filter bytes in needle
  size_t second = 0;
};

Finder makeFinder(std::string needle);

/// Offset of the first occurrence of f.needle in hay[from, n), or npos.
size_t find(const Finder& f, const char* hay, size_t n, size_t from);

/// How many needles findAny filters for in one pass.
constexpr size_t kMaxPassNeedles = 8;

/// Offset of the first place in hay[from, n) where any of the needles
/// starts, or npos: one pass for up to kMaxPassNeedles of them, each
/// filtered on its own two bytes; more are searched one by one.
size_t findAny(const std::vector<Finder>& needles, const char* hay, size_t n,
               size_t from);

/// A term that is one fixed string: its matches are its occurrences, each
/// search starting where the previous match ended, so they are found without
/// the regex engine. A letter under (?i) also matches its other case, and k
/// and s also the characters outside ASCII that fold to them (KELVIN SIGN,
/// LONG S); no other character folds to an ASCII letter.
struct LiteralTerm {
  std::string word;          // the bytes; a folded letter in lower case
  std::vector<bool> folded;  // per byte of word
  bool anyFolded = false;
  Finder finder;  // of word, where nothing is folded
};

/// Reads root as a literal term: literals, groups, concatenations and
/// counted repeats of them. False for anything else, for an empty term, and
/// where a character is LF, CR, U+FFFD (which a stray byte also reads as) or
/// folded outside ASCII.
bool literalTerm(const Node& root, LiteralTerm* t);

/// The first occurrence of t in line at or after pos, as [*ms, *me). The
/// same as the regex engine's next match in line, or in its repaired copy
/// mapped back, where line is not valid UTF-8.
bool nextOccurrence(const LiteralTerm& t, std::string_view line, size_t pos,
                    size_t* ms, size_t* me);

/// The number of LF bytes in p[0, n).
size_t countLines(const char* p, size_t n);
