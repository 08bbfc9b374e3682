// The syntax tree written back in RE2 syntax, each construct spelled out, so
// that RE2 can tell whether the tree reads a pattern as RE2 does. For the
// syntax tests and the syntax fuzz target.
#pragma once

#include <cstdio>
#include <string>

#include "syntax.h"

// Builds the text bottom up: the children are printed first and joined, then the node's kind wraps
// them. Each piece is bracketed or a single escape and sets the flags it depends on, so it reads
// the same wherever a parent puts it.
inline std::string print(const Node& n) {
  auto rune = [](char32_t r) {
    char buf[16];
    // Hex keeps metacharacters literal: '*' becomes \x{2A}.
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r));
    return std::string(buf);
  };
  auto folded = [&](const std::string& s) {
    std::string out = n.fold ? "(?i:" : "(?-i:";
    out += s;
    out += ')';
    return out;
  };
  std::string subs;
  for (const Node& s : n.subs) {
    // The empty test finds the first child only because an empty node still prints "(?:)"; (|a)
    // keeps its empty branch.
    if (!subs.empty() && n.kind == Node::Alternate) subs += '|';
    subs += print(s);
  }
  switch (n.kind) {
    case Node::Empty:
      return "(?:)";
    case Node::Literal:
      return folded(rune(n.rune));
    case Node::AnyChar:
      return "(?s:.)";
    case Node::Class: {
      std::string s = n.negated ? "[^" : "[";
      for (const ClassItem& it : n.items) {
        if (it.kind == ClassItem::Range) {
          s += rune(it.lo);
          if (it.hi != it.lo) {
            s += '-';
            s += rune(it.hi);
          }
        } else if (it.kind == ClassItem::Perl) {
          // Negation is in the letter itself, as in \S, so negated is not consulted.
          s += "\\" + it.name;
        } else if (it.kind == ClassItem::Posix) {
          s += std::string(it.negated ? "[:^" : "[:") + it.name + ":]";
        } else {
          s += std::string(it.negated ? "\\P{" : "\\p{") + it.name + "}";
        }
      }
      return folded(s + "]");
    }
    case Node::LineStart:
      return "(?m:^)";
    case Node::LineEnd:
      return "(?m:$)";
    case Node::TextStart:
      return "\\A";
    case Node::TextEnd:
      return "\\z";
    case Node::WordBoundary:
      return "\\b";
    case Node::NotWordBoundary:
      return "\\B";
    case Node::AnyByte:
      return "\\C";
    case Node::Group:
      return (n.capture ? "(" : "(?:") + subs + ")";
    case Node::Concat:
      return "(?:" + subs + ")";
    case Node::Alternate:
      return "(?:" + subs + ")";
    // A negative max leaves the bound open: a+ gives {1,}. Laziness is dropped, since it cannot
    // change whether a line matches.
    case Node::Repeat:
      return "(?:" + subs + "){" + std::to_string(n.min) + "," +
             (n.max >= 0 ? std::to_string(n.max) : "") + "}";
  }
  return "";
}
