// The Hyperscan prefilter: which terms it takes, and that it never drops a
// line RE2 selects.
#include "prefilter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "search.h"
#include "settings.h"
#include "random_terms.h"
#include "testutil.h"
#include "utf8.h"

namespace {

TEST(PrefilterTest, TakesOnlyWhatBothEnginesReadAlike) {
  struct Case {
    const char* term;
    bool insensitive;
    const char* pattern;  // "" where the term takes RE2's own path
    bool caseless;        // Hyperscan folds case
  };
  const Case kCases[] = {
      {"[A-Z][a-z]+Error", false, "([A-Z][a-z]+Error)", false},
      {"\\w+_t\\b", false, "(\\w+_t\\b)", false},
      {"a(?:b|c)*?d{2,5}\\.", false, "(a(?:b|c)*?d{2,5}\\.)", false},
      {"^\xc3\xa9[\xce\x93x]$", false, "(^\xc3\xa9[\xce\x93x]$)", false},
      {"copyright", true, "(copyright)", true},
      {"Kelvins", true, "((?:k|\\x{212A})elvin(?:s|\\x{17F}))", true},
      {"\\S", false, "", false},          // PCRE's \s also holds VT
      {"\\s[^\\s]", false, "([\\t\\n\\f\\r ][^\\t\\n\\f\\r ])", false},
      {"\\pL", false, "", false},         // Unicode tables may differ
      {"\\p{Greek}", false, "", false},
      {"\\x41", false, "(A)", false},      // escapes are read, not copied
      {"(a)\\1", false, "", false},
      {"\\012", false, "", false},         // control characters
      {"\\t", false, "", false},
      {"\\C", false, "", false},
      {"\\Aa", false, "", false},
      {"a\\z", false, "", false},
      {"(?-m)^a", false, "", false},       // the start of the text
      {"\\Qa.b\\E", false, "(a\\.b)", false},
      {"[\\w.-]", false, "([\\w\\.\\-])", false},
      {"(?P<n>a)", false, "((a))", false},
      {"(?U)a+", false, "(a+)", false},    // the same lines, lazy or not
      {"(?i)a", false, "(a)", true},
      {"ab(?i)k", false, "(ab(?:k|\\x{212A}))", true},  // Hyperscan folds it all
      {"(?i:[a-z])", false, "", false},
      {"[[:alpha:]]", false, "", false},
      {"[\xc3\xa9-\xc3\xbc]", false, "", false},  // a range beyond ASCII
      {"a{,3}", false, "(a\\{,3\\})", false},  // a literal brace to RE2
      {"a{01}b", false, "(a\\{01\\}b)", false},  // no leading zero in a count
      {"a.{0,200}b", false, "", false},   // too slow to compile
      {"x.{8}y.{8}z", false, "", false},
      {"x.{0,2}y.{4}z", false, "(x.{0,2}y.{4}z)", false},
      {"^*a", false, "", false},           // a repeated assertion
      {"\xc3\xa9", true, "", false},      // folding beyond ASCII
      {"[a-z]x", true, "", false},
      {"\\w+", true, "", false},
      {"?:x", false, "(?:x)", false},      // the term sits inside "(...)"
      {")|(x", false, "()|(x)", false},
      {"a)(b", false, "(a)(b)", false},
      {"*x", false, "", false},            // not RE2 syntax
      {"|x", false, "(|x)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    Node root;
    bool caseless = false;
    std::string got;
    if (parseSyntax(patternOf(c.term, c.insensitive), &root)) {
      got = prefilterPattern(root, &caseless);
    }
    EXPECT_EQ(got, c.pattern);
    EXPECT_EQ(caseless, c.caseless);
  }
}

// The report of text for term, searched through searchFile (with whatever
// shortcut its matcher takes), and as each line tested alone gives it.
struct Reports {
  std::string buffered, lineByLine;
};

Reports reports(const std::string& text, const std::string& term) {
  Reports r;
  Matcher m;
  std::string err;
  if (!compileMatcher(buildPattern(term), &m, &err)) return r;
  for (size_t pos = 0, next, n = 1; pos < text.size(); pos = next, ++n) {
    std::string_view line = lineAt(text, pos, &next);
    if (!lineMatches(m, line)) continue;
    r.lineByLine += num(static_cast<int>(n), ':');
    appendHighlighted(r.lineByLine, m, line);
    r.lineByLine += '\n';
  }
  int fd = memfd_create("text", 0);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  lseek(fd, 0, SEEK_SET);
  ReadBuffer buf;
  ReportOut out;
  searchFile(fd, "text", m, buf, out);
  close(fd);
  r.buffered = out.text;
  return r;
}

// Random terms over every construct the two engines might read apart, on
// texts with the letters RE2 folds beyond ASCII, multibyte letters, VT (also
// alone on a line), CR, stray bytes and empty lines; half of them drawn from
// the syntax tree's grammar.
TEST(PrefilterTest, NeverDropsALineRe2Selects) {
  // Atoms the prefilter takes, and atoms that send the term on today's path.
  const char* kAtoms[] = {
      "a", "b", "k", "K", "s", "S", "x", "1", "_", " ", "\xc3\xa9", "\xcf\x83",
      "\xcf\x82", "\xce\xa3", "\xc5\xbf", "\xe2\x84\xaa", ".", "\\w", "\\W", "\\d",
      "\\D", "\\s", "\\b", "\\B", "^", "$", "[a-c]", "[^a]", "[k\xc3\xa9]", "[\\w.]",
      "[^\\s]", "\\.", "(?:a|b)", "(ab|k)", "a{2}", "\xef\xbf\xbd",
  };
  const char* kOthers[] = {
      "\\S", "\\pL", "\\p{Greek}", "\\x{212A}", "\\z", "\\A", "\\C", "(?U)", "\\Q.\\E",
      "(?P<n>a)", "(?i)s", "\\012", "\\v", "[[:alpha:]]",
  };
  const char* kQuantifiers[] = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "*?", "{0}"};
  const char* kLeads[] = {"", "", "", "", "", "", "", "", "", "?:", "?i:", ")|(", "*", "|", ")("};
  const char* kText[] = {"a",        "b",        "k",        "K",        "s",
                         "S",        "x",        "1",        "_",        " ",
                         "\xc3\xa9", "\xc3\x89", "\xcf\x83", "\xcf\x82", "\xce\xa3",
                         "\xc5\xbf", "\xe2\x84\xaa", "\v",   "\r",       "\n",
                         "\n",       "\n",       ".",        "\n\v\n"};
  std::mt19937 rnd(11);
  RandomTerms grammar(17);
  size_t prefiltered = 0;
  for (int round = 0; round < 8000; ++round) {
    std::string term, text;
    if (round % 2 == 1) {
      term = grammar.term();
      text = grammar.text();
    } else {
      term = kLeads[rnd() % std::size(kLeads)];
      for (size_t k = 0, n = 1 + rnd() % 4; k < n; ++k) {
        term += rnd() % 8 ? kAtoms[rnd() % std::size(kAtoms)] : kOthers[rnd() % std::size(kOthers)];
        term += kQuantifiers[rnd() % std::size(kQuantifiers)];
        if (rnd() % 6 == 0) term += '|';
      }
      for (size_t k = 0, n = rnd() % 300; k < n; ++k) text += kText[rnd() % std::size(kText)];
      // A stray byte in one text of four: RE2 reads it as U+FFFD.
      if (round % 8 == 6) text.insert(text.begin() + rnd() % (text.size() + 1), '\xff');
    }
    insensitive = round % 4 >= 2;
    SCOPED_TRACE(testing::Message() << "term " << term << " -i " << insensitive << " text "
                                    << testing::PrintToString(text));
    Reports r = reports(text, term);
    ASSERT_EQ(r.buffered, r.lineByLine);
    // The prefilter on its own, also for terms whose search takes a literal
    // shortcut: every line RE2 selects holds a candidate.
    Prefilter p;
    Node root;
    bool caseless = false;
    std::string hs;
    if (parseSyntax(buildPattern(term), &root)) hs = prefilterPattern(root, &caseless);
    if (!makePrefilter(hs, caseless, &p) || !validUtf8(text) ||
        (term.find('$') != std::string::npos && text.find('\r') != std::string::npos)) {
      continue;
    }
    ++prefiltered;
    Matcher m = threadMatcher(buildPattern(term));
    PrefilterScan scan;
    for (size_t pos = 0, next; pos < text.size(); pos = next) {
      std::string_view line = lineAt(text, pos, &next);
      if (!lineMatches(m, line)) continue;
      size_t at = nextCandidate(p, scan, text, pos);
      ASSERT_TRUE(at >= pos && at < next) << "line at " << pos << " has no candidate";
    }
  }
  insensitive = false;
  // The prefilter itself was tried, often, where this build has one.
  if (kHaveHyperscan) {
    EXPECT_GT(prefiltered, 600u);
  }
}

}  // namespace
