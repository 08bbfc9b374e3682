// The Hyperscan prefilter: which terms it takes, and that it never drops a
// line RE2 selects.
#include "prefilter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "random_terms.h"
#include "reference.h"
#include "report.h"
#include "search.h"
#include "settings.h"
#include "syntax_query.h"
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
      {"\\S", false, "", false},  // PCRE's \s also holds VT
      {"\\s[^\\s]", false, "([\\t\\n\\f\\r ][^\\t\\n\\f\\r ])", false},
      {"\\pL", false, "", false},  // Unicode tables may differ
      {"\\p{Greek}", false, "", false},
      {"\\x41", false, "(A)", false},  // escapes are read, not copied
      {"(a)\\1", false, "", false},
      {"\\012", false, "", false},  // control characters
      {"\\t", false, "", false},
      {"\\C", false, "", false},
      {"\\Aa", false, "", false},
      {"a\\z", false, "", false},
      {"(?-m)^a", false, "", false},  // the start of the text
      {"\\Qa.b\\E", false, "(a\\.b)", false},
      {"[\\w.-]", false, "([\\w\\.\\-])", false},
      {"(?P<n>a)", false, "((a))", false},
      {"(?U)a+", false, "(a+)", false},  // the same lines, lazy or not
      {"(?i)a", false, "(a)", true},
      {"ab(?i)k", false, "(ab(?:k|\\x{212A}))",
       true},  // Hyperscan folds it all
      {"(?i:[a-z])", false, "", false},
      {"[a-\\x7f]", false, "", false},  // a range end it can't write
      {"[^a](?i)k", false, "", false},  // folding it all narrows [^a]
      {"[[:alpha:]]", false, "", false},
      {"[\xc3\xa9-\xc3\xbc]", false, "", false},  // a range beyond ASCII
      {"a{,3}", false, "(a\\{,3\\})", false},     // a literal brace to RE2
      {"a{01}b", false, "(a\\{01\\}b)", false},   // no leading zero in a count
      {"a.{0,200}b", false, "", false},           // too slow to compile
      {"x.{8}y.{8}z", false, "", false},
      {"x.{0,2}y.{4}z", false, "(x.{0,2}y.{4}z)", false},
      {"^*a", false, "", false},      // a repeated assertion
      {"\xc3\xa9", true, "", false},  // folding beyond ASCII
      {"[a-z]x", true, "", false},
      {"\\w+", true, "", false},
      {"?:x", false, "(?:x)", false},  // the term sits inside "(...)"
      {")|(x", false, "()|(x)", false},
      {"a)(b", false, "(a)(b)", false},
      {"*x", false, "", false},  // not RE2 syntax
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
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
  lseek(fd, 0, SEEK_SET);
  ReadBuffer buf;
  Sink out(nullptr, nullptr);
  searchFile(fd, "text", m, buf, &out);
  close(fd);
  r.buffered = out.text;
  return r;
}

// The lines each form is tried on: every byte 0x00-0x7F but LF, code points
// of each UTF-8 length, and the case-fold orbits beyond ASCII (k, K, KELVIN
// SIGN; s, S, LONG S; the three sigmas), each alone and twice on a line.
std::string probeText() {
  std::vector<std::string> chars;
  for (int b = 0; b < 0x80; ++b) {
    if (b != '\n') chars.push_back(std::string(1, static_cast<char>(b)));
  }
  for (char32_t c : {0x80,   0xa0,   0xc5,    0xc9,    0xdf,    0xe9,   0xfc,
                     0xff,   0x130,  0x131,   0x17f,   0x1e9e,  0x3a3,  0x3c2,
                     0x3c3,  0x7ff,  0x800,   0x2028,  0x212a,  0x212b, 0xe000,
                     0xfffd, 0xffff, 0x10000, 0x1f600, 0x10ffff}) {
    chars.emplace_back();
    appendUtf8(chars.back(), c);
  }
  std::string text;
  for (const std::string& c : chars) text += c + "\n" + c + c + "\n";
  return text;
}

// Each stray byte on a line of its own: never given to Hyperscan.
std::string strayText() {
  std::string text;
  for (int b = 0x80; b <= 0xff; ++b)
    text += std::string(1, static_cast<char>(b)) + "x\n";
  return text;
}

// The name of each shape of the tree the translation may write. A kind added
// to the tree does not compile here until it is named (-Wswitch), and a name
// without a row below fails the test.
std::string formOf(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
      return "empty";
    case Node::Literal:
      return n.fold ? "folded literal" : "literal";
    case Node::AnyChar:
      return "dot";
    case Node::Class:
      return std::string(n.negated ? "negated " : "") +
             (n.fold ? "folded " : "") + "class";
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
      return n.capture ? "group" : "non-capturing group";
    case Node::Concat:
      return "concatenation";
    case Node::Alternate:
      return "alternation";
    case Node::Repeat:
      return n.counted ? "count" : "repetition";
  }
  return "";
}

std::string formOf(const Node& cls, const ClassItem& it) {
  std::string where = cls.negated             ? " in a negated class"
                      : cls.items.size() == 1 ? " alone"
                                              : " among others";
  switch (it.kind) {
    case ClassItem::Range:
      if (it.lo >= 0x80 || it.hi >= 0x80)
        return it.lo == it.hi ? "non-ASCII member" : "non-ASCII range";
      return (it.lo == it.hi ? "member" : "range") + where;
    case ClassItem::Perl:
      return "\\" + it.name + where;
    case ClassItem::Posix:
      return "POSIX class";
    case ClassItem::Unicode:
      return "Unicode class";
  }
  return "";
}

void collectForms(const Node& n, std::set<std::string>* forms) {
  forms->insert(formOf(n));
  for (const ClassItem& it : n.items) forms->insert(formOf(n, it));
  for (const Node& sub : n.subs) collectForms(sub, forms);
}

// Every form the translation writes, over the whole byte space: wherever
// RE2 selects a line, Hyperscan's compiled form has a candidate on it. A
// form either is written, for every character it might hold, or refused.
TEST(PrefilterTest, EveryFormHoldsEveryCharacterRe2Accepts) {
  struct Form {
    std::string term;
    bool insensitive;
    bool written;  // must have a prefilter: the speed it exists for
  };
  std::vector<Form> forms;
  for (int b = 0; b < 0x80; ++b) {
    // The translation writes no control character (NUL would end the
    // pattern), so forms that hold one are refused.
    bool printable = b >= 0x20 && b < 0x7f;
    std::vector<std::string> alone = spellings(b, false),
                             in = spellings(b, true);
    for (const std::string& s : alone) {
      forms.push_back({s, false, printable});
      forms.push_back({"(?i)" + s, false, printable});
      forms.push_back({"x" + s + "+", false, printable});
    }
    for (size_t k = 0; k < in.size(); ++k) {
      const std::string& s = in[k];
      forms.push_back({"[" + s + "]", false, printable});
      forms.push_back({"[^" + s + "]", false, printable});
      forms.push_back({"[" + s + "-\\x7f]", false, false});
      forms.push_back({"[\\x00-" + s + "]", false, false});
      forms.push_back({"[^" + s + "-\\x7f]", false, false});
      if (b <= '~') forms.push_back({"[" + s + "-~]", false, printable});
      if (b >= ' ') forms.push_back({"[ -" + s + "]", false, printable});
      forms.push_back({"[" + s + "a-c]", false, printable});
    }
  }
  const Form kFixed[] = {
      {"\\d", false, true},
      {"\\D", false, true},
      {"\\w", false, true},
      {"\\W", false, true},
      {"\\s", false, true},
      {"\\S", false, false},
      {"[\\d]", false, true},
      {"[x\\d]", false, true},
      {"[x\\D]", false, true},
      {"[x\\w]", false, true},
      {"[x\\W]", false, true},
      {"[x\\s]", false, true},
      {"[x\\S]", false, false},
      {"[^\\d]", false, true},
      {"[^\\D]", false, true},
      {"[^\\w]", false, true},
      {"[^\\W]", false, true},
      {"[^\\s]", false, true},
      {"[^\\S]", false, false},
      {"[^x\\W]", false, true},
      {".", false, true},
      {"(?s).", false, true},
      {"(?s:.)x", false, true},
      {"[^.]", false, true},
      {"\xc3\xa9", false, true},
      {"[\xc3\xa9]", false, true},
      {"[^\xc3\xa9]", false, true},
      {"[\xc3\xa9-\xc3\xbc]", false, false},
      {"[a-\xc3\xbc]", false, false},
      {"\\x{212A}", false, true},
      {"[K\\x{212A}]", false, true},
      {"[^\\x{3C3}]", false, true},
      {"\\x{10FFFF}", false, true},
      {"\\x{FFFD}", false, true},
      {"\xf0\x9f\x98\x80", false, true},
      {"(?i)k", false, true},
      {"(?i)K", false, true},
      {"(?i)s", false, true},
      {"(?i)S", false, true},
      {"Kelvins", true, true},
      {"(?i)\xcf\x83", false, false},
      {"(?i)\xc3\xa9", false, false},
      {"(?i)[a-z]", false, false},
      {"(?i)[^a]", false, false},
      // One folded part folds the whole Hyperscan pattern: the other part
      // matches the probe line alone.
      {"\\w", true, false},
      {"[^a]|(?i:k)", false, false},
      {"[^k]|(?i)x", false, false},
      {"\\W|(?i:k)", false, true},
      {"\\D|(?i:k)", false, true},
      {"[^\\d]|x(?i:y)", false, false},
      {"[^a](?i)k", false, false},
      {"^x", false, true},
      {"x$", false, true},
      {"\\bx", false, true},
      {"x\\B", false, true},
      {"\\Ax", false, false},
      {"x\\z", false, false},
      {"\\C", false, false},
      {"(?-m)^x", false, false},
      {"(?-m)x$", false, false},
      {"[[:alpha:]]", false, false},
      {"[[:^space:]]", false, false},
      {"\\pL", false, false},
      {"\\PL", false, false},
      {"\\p{Greek}", false, false},
      {"[x\\pL]", false, false},
      {"(a|\\x7f)", false, false},
      {"(?:b|[a-c])+", false, true},
      {"(?P<n>k)", false, true},
      {"a{2}", false, true},
      {"[a-c]{1,3}", false, true},
      {"x*?y", false, true},
      {"()x", false, true},
      {"(|x)y", false, true},
      {"a\\.b", false, true},
      {"\\Qa.b\\E", false, true},
      {"a{2,}", false, true},
  };
  forms.insert(forms.end(), std::begin(kFixed), std::end(kFixed));

  const std::string text = probeText(), stray = strayText();
  std::set<std::string> seen;
  SettingsScope scope;
  for (const Form& f : forms) {
    SCOPED_TRACE(testing::Message() << "term " << testing::PrintToString(f.term)
                                    << " -i " << f.insensitive);
    insensitive = f.insensitive;
    std::string pattern = buildPattern(f.term);
    ASSERT_TRUE(RE2(pattern, RE2::Quiet).ok());
    Node root;
    ASSERT_TRUE(parseSyntax(pattern, &root));
    collectForms(root, &seen);
    bool caseless = false;
    std::string hs = prefilterPattern(root, &caseless);
    if (f.written) {
      EXPECT_NE(hs, "");
    }
    // The whole search, whichever path it takes, and stray bytes on theirs.
    Reports r = reports(text, f.term);
    ASSERT_EQ(r.buffered, r.lineByLine);
    r = reports(stray, f.term);
    ASSERT_EQ(r.buffered, r.lineByLine);
    Prefilter p;
    if (!makePrefilter(hs, caseless, &p)) {
      EXPECT_TRUE(hs.empty() || !kHaveHyperscan) << hs;
      continue;
    }
    // Each line alone: in a buffer, a negated class would also find the LF
    // before a line, and every line would seem to have its candidate.
    Matcher m = threadMatcher(pattern);
    bool endAnchor = holds(root, Node::LineEnd);
    for (size_t pos = 0, next; pos < text.size(); pos = next) {
      std::string_view line = lineAt(text, pos, &next);
      // The buffer scan leaves the prefilter out where "$" could tell a CR.
      if (!lineMatches(m, line) || (endAnchor && line.find('\r') != line.npos))
        continue;
      PrefilterScan scan;
      ASSERT_NE(nextCandidate(p, scan, line, 0), std::string_view::npos)
          << hs << " drops the line "
          << testing::PrintToString(std::string(line));
    }
  }
  // Each shape of the tree had its rows.
  for (int k = Node::Empty; k <= Node::Repeat; ++k) {
    Node n{static_cast<Node::Kind>(k)};
    EXPECT_TRUE(seen.count(formOf(n))) << formOf(n);
  }
  for (const char* name :
       {"folded literal", "negated class", "folded class",
        "negated folded class", "group", "repetition", "member alone",
        "member among others", "member in a negated class", "range alone",
        "range among others", "range in a negated class", "non-ASCII member",
        "non-ASCII range", "POSIX class", "Unicode class"}) {
    EXPECT_TRUE(seen.count(name)) << name;
  }
  for (const char* perl : {"d", "D", "w", "W", "s", "S"}) {
    for (const char* where :
         {" alone", " among others", " in a negated class"}) {
      EXPECT_TRUE(seen.count(std::string("\\") + perl + where))
          << perl << where;
    }
  }
}

// Random terms over every construct the two engines might read apart, on
// texts with the letters RE2 folds beyond ASCII, multibyte letters, VT (also
// alone on a line), CR, stray bytes and empty lines; half of them drawn from
// the syntax tree's grammar.
TEST(PrefilterTest, NeverDropsALineRe2Selects) {
  // Atoms the prefilter takes, and atoms that send the term on today's path.
  const char* kAtoms[] = {
      "a",           "b",        "k",        "K",
      "s",           "S",        "x",        "1",
      "_",           " ",        "\xc3\xa9", "\xcf\x83",
      "\xcf\x82",    "\xce\xa3", "\xc5\xbf", "\xe2\x84\xaa",
      ".",           "\\w",      "\\W",      "\\d",
      "\\D",         "\\s",      "\\b",      "\\B",
      "^",           "$",        "[a-c]",    "[^a]",
      "[k\xc3\xa9]", "[\\w.]",   "[^\\s]",   "\\.",
      "(?:a|b)",     "(ab|k)",   "a{2}",     "\xef\xbf\xbd",
  };
  const char* kOthers[] = {
      "\\S",   "\\pL",  "\\p{Greek}", "\\x{212A}",   "\\z",
      "\\A",   "\\C",   "(?U)",       "\\Q.\\E",     "(?P<n>a)",
      "(?i)s", "\\012", "\\v",        "[[:alpha:]]",
  };
  const char* kQuantifiers[] = {"",  "",    "",      "*",  "+",
                                "?", "{2}", "{1,3}", "*?", "{0}"};
  const char* kLeads[] = {"", "",   "",    "",    "",  "",  "",  "",
                          "", "?:", "?i:", ")|(", "*", "|", ")("};
  const char* kText[] = {"a",
                         "b",
                         "k",
                         "K",
                         "s",
                         "S",
                         "x",
                         "1",
                         "_",
                         " ",
                         "\xc3\xa9",
                         "\xc3\x89",
                         "\xcf\x83",
                         "\xcf\x82",
                         "\xce\xa3",
                         "\xc5\xbf",
                         "\xe2\x84\xaa",
                         "\v",
                         "\r",
                         "\n",
                         "\n",
                         "\n",
                         ".",
                         "\n\v\n"};
  std::mt19937 rnd(11);
  RandomTerms grammar(17);
  size_t prefiltered = 0;
  SettingsScope scope;
  for (int round = 0; round < 8000; ++round) {
    std::string term, text;
    if (round % 2 == 1) {
      term = grammar.term();
      text = grammar.text();
    } else {
      term = kLeads[rnd() % std::size(kLeads)];
      for (size_t k = 0, n = 1 + rnd() % 4; k < n; ++k) {
        term += rnd() % 8 ? kAtoms[rnd() % std::size(kAtoms)]
                          : kOthers[rnd() % std::size(kOthers)];
        term += kQuantifiers[rnd() % std::size(kQuantifiers)];
        if (rnd() % 6 == 0) term += '|';
      }
      for (size_t k = 0, n = rnd() % 300; k < n; ++k)
        text += kText[rnd() % std::size(kText)];
      // A stray byte in one text of four: RE2 reads it as U+FFFD.
      if (round % 8 == 6)
        text.insert(text.begin() + rnd() % (text.size() + 1), '\xff');
    }
    insensitive = round % 4 >= 2;
    SCOPED_TRACE(testing::Message()
                 << "term " << term << " -i " << insensitive << " text "
                 << testing::PrintToString(text));
    Reports r = reports(text, term);
    ASSERT_EQ(r.buffered, r.lineByLine);
    // The prefilter on its own, also for terms whose search takes a literal
    // shortcut: every line RE2 selects holds a candidate.
    Prefilter p;
    Node root;
    bool caseless = false;
    std::string hs;
    if (parseSyntax(buildPattern(term), &root))
      hs = prefilterPattern(root, &caseless);
    if (!makePrefilter(hs, caseless, &p) || !validUtf8(text) ||
        (term.find('$') != std::string::npos &&
         text.find('\r') != std::string::npos)) {
      continue;
    }
    ++prefiltered;
    Matcher m = threadMatcher(buildPattern(term));
    PrefilterScan scan;
    for (size_t pos = 0, next; pos < text.size(); pos = next) {
      std::string_view line = lineAt(text, pos, &next);
      if (!lineMatches(m, line)) continue;
      size_t at = nextCandidate(p, scan, text, pos);
      ASSERT_TRUE(at >= pos && at < next)
          << "line at " << pos << " has no candidate";
    }
  }
  // The prefilter itself was tried, often, where this build has one.
  if (kHaveHyperscan) {
    EXPECT_GT(prefiltered, 600u);
  }
}

}  // namespace

namespace {

// Alternations of hundreds and thousands of words, with and without -i, take
// other paths than a few words do (the word set or Hyperscan's literal
// matcher, with the spellings of k and s that fold to them): every report is
// the reference's, RE2 alone line by line. Words that are prefixes of others,
// that overlap, and that hold many a k or s are among them.
TEST(PrefilterTest, BigAlternationsSelectWhatRe2Selects) {
  std::mt19937 rnd(23);
  auto word = [&] {
    std::string w;
    for (size_t k = 0, n = 4 + rnd() % 5; k < n; ++k)
      w += static_cast<char>('a' + rnd() % 26);
    return w;
  };
  std::vector<std::string> words = {"abc",  "abcd",  "ab_cd",    "cdab",
                                    "ssss", "kssks", "ACS_SSSS", "bcda"};
  while (words.size() < 3000) {
    std::string w = word();
    // Some grow from a word before them, or end as one begins.
    if (rnd() % 8 == 0) w = words[rnd() % words.size()] + w.substr(0, 2);
    if (rnd() % 8 == 0) w = w.substr(0, 2) + words[rnd() % words.size()];
    words.push_back(w);
  }
  // Folded spellings RE2 matches under -i: upper case, KELVIN SIGN, LONG S.
  auto respell = [&](std::string w) {
    for (char& c : w)
      if (rnd() % 3 == 0) c = static_cast<char>(std::toupper(c));
    if (size_t k = w.find_first_of("kK"); k != std::string::npos)
      w.replace(k, 1, "\xe2\x84\xaa");
    if (size_t s = w.find_first_of("sS"); s != std::string::npos)
      w.replace(s, 1, "\xc5\xbf");
    return w;
  };
  // Text that is valid UTF-8 takes the fast path; a stray byte anywhere
  // (the second text) sends the whole buffer another way.
  std::string text, stray;
  for (int line = 0; line < 3000; ++line) {
    const std::string& w = words[rnd() % (line % 2 ? 300 : words.size())];
    if (line % 50 == 0) stray += w + "\xff" + w.substr(1) + "\n";
    switch (rnd() % 5) {
      case 0:
        text += "holds " + w + " here " + w + w + "\n";
        break;
      case 1:
        text += "folded " + respell(w) + "\n";
        break;
      case 2:
        text += "only " + word() + " " + word() + "\n";
        break;
      case 3:
        text += w.substr(1) + w + w.substr(0, w.size() - 1) + "\n";
        break;
      default:
        text += w.substr(1) + "x\n";
    }
  }
  // Each way to find the words: Hyperscan's literal matcher where this
  // build has it, the word set alone, and neither, where the set would
  // pass its bound (a word more, so that the term's tree is read again).
  enum Way { Default, SetAlone, OverBound };
  for (Way way : {Default, SetAlone, OverBound}) {
    for (size_t count : {300, 3000}) {
      std::string term;
      for (size_t k = 0; k < count; ++k) term += (k ? "|" : "") + words[k];
      if (way == OverBound) term += "|overbound";
      for (bool fold : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << count << " words, -i " << fold << ", way " << way);
        SettingsScope scope;
        tuning.hyperscanWords = way == SetAlone ? 0 : tuning.hyperscanWords;
        tuning.wordSetBytes = way == OverBound ? 4096 : tuning.wordSetBytes;
        insensitive = fold;
        const std::string pattern = ref::pattern(term, fold);
        std::unique_ptr<RE2> re = ref::compile(pattern);
        ASSERT_TRUE(re);
        Matcher m = threadMatcher(pattern);
        // The path under test.
        if (way == OverBound) {
          EXPECT_FALSE(m.words);
        } else {
          EXPECT_TRUE(m.words);
          EXPECT_EQ(bool(m.wordsDb.db), way == Default && kHaveHyperscan);
        }
        for (const std::string* t : {&text, &stray}) {
          const std::string want = ref::report(*t, *re, 0, 0, false);
          EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 5);
          EXPECT_TRUE(reports(*t, term).buffered == want);
          Sink out(nullptr, nullptr);
          reportText(*t, 0, t->size(), 0, m, out);
          EXPECT_TRUE(out.text == want);
        }
      }
    }
  }
}

}  // namespace
