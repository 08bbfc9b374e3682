// The Hyperscan prefilter: which terms it takes, and that it never drops a
// line RE2 selects.
#include "prefilter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "search.h"
#include "settings.h"
#include "testutil.h"
#include "utf8.h"

namespace {

TEST(PrefilterTest, TakesOnlyWhatBothEnginesReadAlike) {
  struct Case {
    const char* term;
    bool caseless;
    const char* pattern;  // "" where the term takes today's path
  };
  const Case kCases[] = {
      {"[A-Z][a-z]+Error", false, "([A-Z][a-z]+Error)"},
      {"\\w+_t\\b", false, "(\\w+_t\\b)"},
      {"a(?:b|c)*?d{2,5}\\.", false, "(a(?:b|c)*?d{2,5}\\.)"},
      {"^\xc3\xa9[\xce\x93x]$", false, "(^\xc3\xa9[\xce\x93x]$)"},
      {"copyright", true, "(copyright)"},
      {"Kelvins", true, "((?:k|\\x{212A})elvin(?:s|\\x{17F}))"},
      {"\\S", false, ""},          // PCRE's \s also holds VT
      {"\\pL", false, ""},         // Unicode tables may differ
      {"\\p{Greek}", false, ""},
      {"\\x41", false, ""},
      {"(a)\\1", false, ""},
      {"\\012", false, ""},
      {"\\C", false, ""},
      {"\\Aa", false, ""},
      {"a\\z", false, ""},
      {"\\Qa.b\\E", false, ""},
      {"(?P<n>a)", false, ""},
      {"(?U)a+", false, ""},
      {"(?i)a", false, ""},
      {"[[:alpha:]]", false, ""},
      {"a{,3}", false, ""},        // a literal brace to RE2
      {"a.{0,200}b", false, ""},   // too slow to compile
      {"x.{8}y.{8}z", false, ""},
      {"x.{0,2}y.{4}z", false, "(x.{0,2}y.{4}z)"},
      {"\xc3\xa9", true, ""},      // folding beyond ASCII
      {"[a-z]x", true, ""},
      {"\\w+", true, ""},
      {"?:x", false, ""},          // the term sits inside "(...)"
      {")|(x", false, ""},
      {"a)(b", false, ""},
      {"*x", false, ""},
      {"|x", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(prefilterPattern(c.term, c.caseless), c.pattern);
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
// alone on a line), CR, stray bytes and empty lines.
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
  size_t prefiltered = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string term = kLeads[rnd() % std::size(kLeads)];
    for (size_t k = 0, n = 1 + rnd() % 4; k < n; ++k) {
      term += rnd() % 8 ? kAtoms[rnd() % std::size(kAtoms)] : kOthers[rnd() % std::size(kOthers)];
      term += kQuantifiers[rnd() % std::size(kQuantifiers)];
      if (rnd() % 6 == 0) term += '|';
    }
    std::string text;
    for (size_t k = 0, n = rnd() % 300; k < n; ++k) text += kText[rnd() % std::size(kText)];
    // A stray byte in one text of four: RE2 reads it as U+FFFD.
    if (round % 4 == 3) text.insert(text.begin() + rnd() % (text.size() + 1), '\xff');
    insensitive = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "term " << term << " -i " << insensitive << " text "
                                    << testing::PrintToString(text));
    Reports r = reports(text, term);
    ASSERT_EQ(r.buffered, r.lineByLine);
    // The prefilter on its own, also for terms whose search takes a literal
    // shortcut: every line RE2 selects holds a candidate.
    Prefilter p;
    if (!makePrefilter(term, insensitive, &p) || !validUtf8(text) ||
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
    EXPECT_GT(prefiltered, 300u);
  }
}

}  // namespace
