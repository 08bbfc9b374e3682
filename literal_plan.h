// The literal plan: what plain text a pattern's syntax tree requires of the
// lines it matches, for the buffer search's finders. Tested by
// tests/literal_test.cc.
#pragma once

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

/// Where the tree is an alternation of plain ASCII words under (?i) (a word
/// list): words receives each, with its spellings that fold to it outside
/// ASCII (KELVIN SIGN for k, LONG S for s), so that every match holds one of
/// them with ASCII letters in either case. False for any other tree, and
/// for a word of too many spellings.
bool caselessWords(const Node& root, std::vector<std::string>* words);
