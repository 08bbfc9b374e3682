// The syntax tree of a search pattern, read once the way RE2 reads it, for the
// shortcuts in front of RE2 (the literal plan, the Hyperscan pattern, what a
// whole-buffer search may do). Tested by tests/syntax_test.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// One member of a bracket class (or the whole of \d, \pL and the like).
struct ClassItem {
  enum Kind {
    Range,    // lo-hi; a single character has lo == hi
    Perl,     // \d \s \w \D \S \W: `name` is the letter
    Posix,    // [:alpha:], [:^alpha:]: `name` is what stands between [: :]
    Unicode,  // \pL, \p{Greek}, \P{^Greek}: `name` is L or Greek
  };
  Kind kind = Range;
  char32_t lo = 0, hi = 0;
  std::string name;
  bool negated = false;  // \P, \p{^...}, [:^...:]
};

/// A node of the tree. Flag groups leave no node of their own: their flags
/// are marked on the literals and classes they govern. "^" and "$" are read
/// as in multi-line mode unless (?-m) says otherwise, which is what they mean
/// to a single line and to the buffer search alike.
struct Node {
  enum Kind {
    Empty,            // matches the empty string: (), an empty alternative
    Literal,          // `rune`
    AnyChar,          // .
    Class,            // [...] or a class escape: `items`, `negated`
    LineStart,        // ^
    LineEnd,          // $
    TextStart,        // \A, or ^ under (?-m)
    TextEnd,          // \z, or $ under (?-m)
    WordBoundary,     // \b
    NotWordBoundary,  // \B
    AnyByte,          // \C
    Group,            // `capture` or not; one sub
    Concat,           // subs in order
    Alternate,        // subs, leftmost first
    Repeat,           // one sub, `min` to `max` times (max -1: no bound)
  };
  Node() = default;
  explicit Node(Kind k) : kind(k) {}

  Kind kind = Empty;
  char32_t rune = 0;
  bool fold = false;  // Literal, Class: under (?i)
  bool negated = false;
  std::vector<ClassItem> items;
  bool capture = false;
  int min = 0, max = 0;
  bool counted = false;  // Repeat written with braces
  bool lazy = false;     // Repeat written with a trailing "?"
  std::vector<Node> subs;
};

/// Reads pattern (RE2 syntax) into *root. False where the pattern is not
/// valid RE2 syntax, or where the tree could not be sure to read it as RE2
/// does (a repetition right after a flag group, nesting too deep): then no
/// shortcut may be taken.
bool parseSyntax(std::string_view pattern, Node* root);
