// The literal plan: what plain text a pattern's syntax tree requires of the
// lines it matches, for the buffer search's finders. Tested by
// tests/literal_test.cc.
#pragma once

#include <cstdint>
#include <string>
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

/// The words of a term that is a list of them: each spelling, the
/// alternative it spells (in the term's order), and whether it is caseless.
struct WordList {
  std::vector<std::string> words;
  std::vector<bool> caseless;  // ASCII letters in either case
  std::vector<uint32_t> alternative;
  size_t alternatives = 0;
};

/// Where the tree is an alternation of plain words (literals, through
/// groups and concatenations; each word's letters all exact, or all folded
/// and ASCII): fills list, a folded word with its spellings that fold to it
/// outside ASCII (KELVIN SIGN for k, LONG S for s), so that every match of
/// alternative i is an occurrence of one of its spellings, and none of any
/// other byte string. False, with list empty, for any other tree, and for a
/// word of too many spellings.
bool wordList(const Node& root, WordList* list);
