// A term that is one fixed string, matched and highlighted by its
// occurrences without the regex engine. Tested by tests/literal_test.cc and
// fuzz/highlight_fuzz.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "finder.h"
#include "syntax.h"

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
