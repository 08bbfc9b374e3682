// The pattern's syntax tree: what it holds for each construct, where it
// refuses, and that it reads random patterns as RE2 does.
#include "syntax.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>

#include "finder.h"
#include "literal_plan.h"
#include "literal_term.h"
#include "random_terms.h"
#include "syntax_print.h"
#include "testutil.h"
#include "utf8.h"

namespace {

std::string runeText(char32_t r) {
  if (r >= 0x20 && r < 0x7f) return std::string(1, static_cast<char>(r));
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

std::string itemText(const ClassItem& it) {
  switch (it.kind) {
    case ClassItem::Range:
      return it.lo == it.hi ? runeText(it.lo)
                            : runeText(it.lo) + "-" + runeText(it.hi);
    case ClassItem::Perl:
      return "\\" + it.name;
    case ClassItem::Posix:
      return std::string(it.negated ? ":^" : ":") + it.name + ":";
    case ClassItem::Unicode:
      return std::string(it.negated ? "\\P" : "\\p") + it.name;
  }
  return "?";
}

// A short text of the tree: 'a' a literal (i: folded), cat(...), alt(...),
// cap(...) and grp(...) groups, rep{min,max}(...) with ? when lazy.
std::string dump(const Node& n) {
  std::string subs;
  for (const Node& s : n.subs) {
    if (!subs.empty()) subs += n.kind == Node::Alternate ? '|' : ' ';
    subs += dump(s);
  }
  switch (n.kind) {
    case Node::Empty:
      return "empty";
    case Node::Literal: {
      std::string s = "'";
      s += runeText(n.rune);
      s += n.fold ? "'i" : "'";
      return s;
    }
    case Node::AnyChar:
      return ".";
    case Node::Class: {
      std::string s = n.negated ? "[^" : "[";
      for (size_t k = 0; k < n.items.size(); ++k) {
        if (k > 0) s += ' ';
        s += itemText(n.items[k]);
      }
      s += n.fold ? "]i" : "]";
      return s;
    }
    case Node::LineStart:
      return "^";
    case Node::LineEnd:
      return "$";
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
      return (n.capture ? "cap(" : "grp(") + subs + ")";
    case Node::Concat:
      return "cat(" + subs + ")";
    case Node::Alternate:
      return "alt(" + subs + ")";
    case Node::Repeat:
      return "rep{" + std::to_string(n.min) + "," + std::to_string(n.max) +
             "}" + (n.lazy ? "?" : "") + "(" + subs + ")";
  }
  return "?";
}

TEST(SyntaxTest, ReadsEachConstruct) {
  struct Case {
    const char* pattern;
    const char* tree;  // "" where the tree refuses
  };
  const Case kCases[] = {
      {"(ab)", "cap(cat('a' 'b'))"},
      {"(?i)(ab)", "cap(cat('a'i 'b'i))"},
      {"(a(?i)b|c)d",
       "cat(cap(alt(cat('a' 'b'i)|'c'i)) 'd')"},  // to the group's end
      {"(?i:a)b(?-i:c)", "cat(grp('a'i) 'b' grp('c'))"},
      {"(?P<n>a)(?:b)", "cat(cap('a') grp('b'))"},
      {"(?U)a*?", "rep{0,-1}?('a')"},
      {"a.\\C", "cat('a' . \\C)"},
      {"\\x41\\x{212A}\\101\\0\\t\\v\\.\\_\\ ",
       "cat('A' 'U+212A' 'A' 'U+0000' 'U+0009' 'U+000B' '.' '_' ' ')"},
      {"\\Qa.*\\E+",
       "cat('a' '.' rep{1,-1}('*'))"},  // the last quoted character repeats
      {"\\Qa\\", "cat('a' '\\')"},      // quoted to the end
      {"é]}", "cat('U+00E9' ']' '}')"},
      {"[a-c_\\]\\d[:alpha:][:^digit:]\\pL\\p{^Greek}]",
       "[a-c _ ] \\d :alpha: :^digit: \\pL \\PGreek]"},
      {"[^]a-][]]", "cat([^] a -] []])"},
      {"[[:a]", "[[ : a]"},  // no closing ":]": plain members
      {"\\d\\S\\PL\\p{Greek}", "cat([\\d] [\\S] [\\PL] [\\pGreek])"},
      {"(?i)[k]\\w", "cat([k]i [\\w]i)"},
      {"^a$", "cat(^ 'a' $)"},
      {"(?-m)^a$\\A\\z", "cat(\\A 'a' \\z \\A \\z)"},
      {"(?m)^\\b\\B", "cat(^ \\b \\B)"},
      {"a*b+?c?d{2}e{2,}f{1,3}?",
       "cat(rep{0,-1}('a') rep{1,-1}?('b') rep{0,1}('c') rep{2,2}('d') "
       "rep{2,-1}('e') rep{1,3}?('f'))"},
      {"a{,3}b{01}c{",
       "cat('a' '{' ',' '3' '}' 'b' '{' '0' '1' '}' 'c' '{')"},  // literal
                                                                 // braces
      {"^*", "rep{0,-1}(^)"},
      {"(|a)", "cap(alt(empty|'a'))"},
      {"()", "cap(empty)"},
      {"(?i)", "empty"},
      // What the tree refuses, and what RE2 refuses as well.
      {"a(?i)*", ""},  // RE2 repeats the "a": not followed
      {"a\\Q\\E*", ""},
      {"(a)|(b", ""},
      {"a)", ""},
      {"*a", ""},
      {"a**", ""},
      {"\\1", ""},
      {"\\8", ""},
      {"\\q", ""},
      {"\\x{110000}", ""},
      {"\\xg0", ""},
      {"[a", ""},
      {"[z-a]", ""},
      {"(?P<>a)", ""},
      {"(?z)", ""},
      {"(?i-)", ""},
      {"\xff", ""},
      {"\\\xc3\xa9", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    Node root;
    bool ok = parseSyntax(c.pattern, &root);
    EXPECT_EQ(ok ? dump(root) : "", c.tree);
  }
  // Nesting past the tree's depth is left to RE2.
  Node root;
  EXPECT_TRUE(
      parseSyntax(std::string(150, '(') + "a" + std::string(150, ')'), &root));
  EXPECT_FALSE(
      parseSyntax(std::string(250, '(') + "a" + std::string(250, ')'), &root));
}

bool selects(const RE2& re, std::string_view line) {
  return re.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
}

// Patterns drawn from the tree's grammar, with and without -i: the tree
// takes every one RE2 takes, and written back it selects the same lines; the
// literal plan read off it holds on every line.
TEST(SyntaxTest, ReadsRandomPatternsAsRe2Does) {
  RandomTerms gen(29);
  size_t compiled = 0, exact = 0, required = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string term = gen.term();
    std::string pattern = patternOf(term, round % 2 == 1);
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) continue;
    ++compiled;
    SCOPED_TRACE(testing::Message() << "pattern " << pattern);
    Node root;
    ASSERT_TRUE(parseSyntax(pattern, &root));
    RE2 back(print(root), RE2::Quiet);
    ASSERT_TRUE(back.ok()) << print(root) << ": " << back.error();
    LiteralPlan plan = planLiterals(root);
    exact += plan.kind == LiteralPlan::Exact;
    required += plan.kind == LiteralPlan::Required;
    std::string text = gen.text();
    if (!validUtf8(text)) continue;  // RE2 reads lines as UTF-8
    for (size_t pos = 0, next; pos <= text.size(); pos = next + 1) {
      next = text.find('\n', pos);
      if (next == std::string::npos) next = text.size();
      std::string line = text.substr(pos, next - pos);
      SCOPED_TRACE(testing::Message()
                   << "line " << testing::PrintToString(line));
      bool match = selects(re, line);
      ASSERT_EQ(selects(back, line), match) << print(root);
      bool holdsWord = false;
      for (const std::string& w : plan.words)
        holdsWord = holdsWord || line.find(w) != std::string::npos;
      if (plan.kind == LiteralPlan::Exact) {
        ASSERT_EQ(holdsWord, match);
      }
      if (plan.kind == LiteralPlan::Required && match) {
        ASSERT_TRUE(holdsWord);
      }
    }
  }
  EXPECT_GT(compiled, 3000u);
  EXPECT_GT(exact, 100u);
  EXPECT_GT(required, 100u);
}

}  // namespace
