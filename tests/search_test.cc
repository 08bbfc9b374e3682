// searchFile: selection, windows, markers, separators and the highlight.
#include "search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "random_terms.h"
#include "reference.h"
#include "report.h"
#include "settings.h"
#include "testutil.h"

namespace {

// Checks searchFile and the matcher beneath it, partly against hand-written reports and partly
// against slower reference paths. The search() helper sets the global settings, builds the
// pattern, writes the input to a temporary file and returns the report text with the match flag
// and error. Tables of cases drive it, or call lineMatches and appendHighlighted directly where
// only one line matters. The later tests produce their expected text from the RE2 path, from a
// report over the whole text in memory, or from a line-by-line loop, and require the faster path
// to give the same bytes.
struct Settings {
  // Counts of context lines. They are 64 bits wide because one case passes INT64_MAX for both.
  int64_t before = 0, after = 0;
  // The tables fill this struct by position, so field order matters: {0, 0, true} asks for inverse
  // and {0, 0, false, true} for case folding.
  bool inverse = false, insensitive = false;
};

// Shares its name with the global Outcome that searchFile returns, and hides it inside this
// namespace. That is why the searchFile result has to be spelled ::Outcome.
struct Outcome {
  std::string report;
  bool hasMatch;
  std::string error;
};

// Runs one search from start to end over a file named "in", which is also the name that read
// errors carry. Settings left out mean no context, no inversion and exact case.
Outcome search(const std::string& input, const std::string& term,
               Settings s = {}) {
  SettingsScope scope;
  before = s.before;
  after = s.after;
  inverse = s.inverse;
  // Must be set before buildPattern is called below, since case folding goes into the pattern
  // string.
  insensitive = s.insensitive;
  TempTree t;
  t.File("in", input);
  Matcher m;
  std::string err;
  // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
  // returns a value.
  EXPECT_TRUE(compileMatcher(buildPattern(term), &m, &err)) << err;
  int fd = open(t.At("in").c_str(), O_RDONLY);
  ReadBuffer buf;
  // Without a flush function the report stays whole in out.text, where the return statement picks
  // it up.
  Sink out(nullptr, nullptr);
  ::Outcome r = searchFile(fd, "in", m, buf, &out);
  close(fd);
  return {out.text, r.hasMatch, r.error};
}

TEST(SearchTest, BuildsReports) {
  const std::string five = "l1\nl2 x\nl3 x\nl4\nl5\n";
  struct Case {
    const char* name;
    std::string input, term;
    Settings settings;
    std::string report;
    bool hasMatch;
  };
  // After the line number, ':' marks a selected line, '-' one before it and '+' one after it. Once
  // context is asked for, "--" closes each window, even one clipped to its single line. The flag
  // hasMatch tells whether the pattern matched, not whether a line was printed: the inverse case
  // without matches prints both lines and expects false, the one where both lines match prints
  // nothing and expects true.
  const Case kCases[] = {
      {"empty stream", "", "x", {}, "", false},
      {"single LF matches ^$",
       "\n",
       "^$",
       {},
       num(1, ':') + hl("") + "\n",
       true},
      {"no final LF", "a\nb", "b", {}, num(2, ':') + hl("b") + "\n", true},
      {"CRLF lines",
       "a\r\nb\r\n",
       "^b$",
       {},
       num(2, ':') + hl("b") + "\n",
       true},
      {"no context, no separators",
       five,
       "x",
       {},
       num(2, ':') + "l2 " + hl("x") + "\n" + num(3, ':') + "l3 " + hl("x") +
           "\n",
       true},
      {"windows are never merged",
       five,
       "x",
       {1, 0},
       num(1, '-') + "l1\n" + num(2, ':') + "l2 " + hl("x") + "\n--\n" +
           num(2, '-') + "l2 x\n" + num(3, ':') + "l3 " + hl("x") + "\n--\n",
       true},
      {"after context",
       five,
       "l3",
       {0, 1},
       num(3, ':') + hl("l3") + " x\n" + num(4, '+') + "l4\n--\n",
       true},
      {"window clipped at start",
       five,
       "l1",
       {3, 0},
       num(1, ':') + hl("l1") + "\n--\n",
       true},
      {"window clipped at end",
       five,
       "l5",
       {0, 2},
       num(5, ':') + hl("l5") + "\n--\n",
       true},
      {"huge counts do not overflow",
       "a\nb\nc\n",
       "b",
       {INT64_MAX, INT64_MAX},
       num(1, '-') + "a\n" + num(2, ':') + hl("b") + "\n" + num(3, '+') +
           "c\n--\n",
       true},
      {"inverse, nothing matches",
       "a\nb\n",
       "x",
       {0, 0, true},
       num(1, ':') + "a\n" + num(2, ':') + "b\n",
       false},
      {"inverse, everything matches", "xa\nxb\n", "x", {0, 0, true}, "", true},
      {"inverse is not highlighted",
       "x\ny\n",
       "x|y2",
       {0, 0, true},
       num(2, ':') + "y\n",
       true},
      {"line number is plain decimal",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "10",
       {},
       num(10, ':') + hl("10") + "\n",
       true},
      {"case folding with KELVIN SIGN",
       "k\nK\n\xe2\x84\xaa\n",
       "\xe2\x84\xaa",
       {0, 0, false, true},
       num(1, ':') + hl("k") + "\n" + num(2, ':') + hl("K") + "\n" +
           num(3, ':') + hl("\xe2\x84\xaa") + "\n",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = search(c.input, c.term, c.settings);
    EXPECT_EQ(o.report, c.report);
    EXPECT_EQ(o.hasMatch, c.hasMatch);
    EXPECT_EQ(o.error, "");
  }
}

TEST(SearchTest, HighlightsMatches) {
  struct Case {
    const char* name;
    std::string term, line, highlighted;
  };
  // An empty match is shown as an empty span, but not directly after a match that took characters.
  // For "a*" on "baaac" that gives an empty span before b, one around aaa, none between aaa and c,
  // and one at the end of the line.
  const Case kCases[] = {
      {"empty matches around a run", "a*", "baaac",
       hl("") + "b" + hl("aaa") + "c" + hl("")},
      {"empty pattern matches between characters", "x*", "ab",
       hl("") + "a" + hl("") + "b" + hl("")},
      {"every match", "o", "foo bor",
       "f" + hl("o") + hl("o") + " b" + hl("o") + "r"},
      {"caret only at line start", "^a", "aaa", hl("a") + "aa"},
      {"word boundary sees the whole line", "\\bb", "ab b", "ab " + hl("b")},
      {"unbalanced group shows the whole match", "a)|(b", "b", hl("b")},
      {"non-capturing wrapper shows the match", "?:x", "axb",
       "a" + hl("x") + "b"},
      {"no empty match inside a character", "\\B", "a\xc3\xa9",
       "a\xc3\xa9" + hl("")},
      {"empty match steps over a character", "x*", "\xc3\xa9",
       hl("") + "\xc3\xa9" + hl("")},
      {"stray byte is one character for dot", "a.b",
       "xa\xff"
       "by",
       "x" +
           hl("a\xff"
              "b") +
           "y"},
      {"stray byte matches a negated class", "[^a]", "\xff", hl("\xff")},
      {"stray byte matches U+FFFD", "\\x{FFFD}", "a\xfe", "a" + hl("\xfe")},
      {"stray byte is no word character", "\\w+", "ab\xffz",
       hl("ab") + "\xff" + hl("z")},
      {"truncated sequence is two characters", "^..$", "\xe2\x82",
       hl("\xe2\x82")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Matcher m;
    std::string err;
    ASSERT_TRUE(compileMatcher(buildPattern(c.term), &m, &err)) << err;
    // Each row has at least one span, if only an empty one, so the line test has to agree with the
    // highlighter that there is a match.
    EXPECT_TRUE(lineMatches(m, c.line));
    std::string out;
    appendHighlighted(out, m, c.line);
    EXPECT_EQ(out, c.highlighted);
  }
}

// A fixed term is matched by its occurrences, not by RE2: the same spans as
// RE2's, at the line's ends, back to back, in stray bytes and across the
// fold orbits; other terms still go to RE2.
TEST(SearchTest, LiteralTermsHighlightAsTheEngineDoes) {
  struct Case {
    std::string term;
    bool insensitive, literal;
    std::string line, highlighted;
  };
  const std::string kelvin = "\xe2\x84\xaa", longS = "\xc5\xbf";
  const Case kCases[] = {
      {"ab", false, true, "abxab", hl("ab") + "x" + hl("ab")},
      {"ab", false, true, "abab", hl("ab") + hl("ab")},
      {"aa", false, true, "aaaaa", hl("aa") + hl("aa") + "a"},
      {"(?:ab){2}", false, true, "ababab", hl("abab") + "ab"},
      {"a\\.b", false, true, "a.ba-b", hl("a.b") + "a-b"},
      {"\xc3\xa9", false, true, "\xc3\xa9\xc3\xa9x",
       hl("\xc3\xa9") + hl("\xc3\xa9") + "x"},
      {"ab", false, true,
       "\xff"
       "ab\xe2\x84"
       "ab",
       "\xff" + hl("ab") + "\xe2\x84" + hl("ab")},
      {"k", true, true, "kK" + kelvin, hl("k") + hl("K") + hl(kelvin)},
      {"sk", true, true, longS + kelvin + "Sk", hl(longS + kelvin) + hl("Sk")},
      {"k", true, true,
       kelvin + "\xe2\x84"
                "\xe2",
       hl(kelvin) + "\xe2\x84"
                    "\xe2"},
      {"Ab1", true, true, "aB1ab2AB1", hl("aB1") + "ab2" + hl("AB1")},
      {"a(?-i:B)", true, true, "AbAB", "Ab" + hl("AB")},
      {"\xcf\x83", true, false, "\xce\xa3\xcf\x82",
       hl("\xce\xa3") + hl("\xcf\x82")},
      {"\\x{FFFD}", false, false, "a\xfe", "a" + hl("\xfe")},
      {"a|b", false, false, "ab", hl("a") + hl("b")},
      {"a+", false, false, "aab", hl("aa") + "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    std::string pattern;
    {
      SettingsScope scope;
      insensitive = c.insensitive;
      pattern = buildPattern(c.term);
    }
    Matcher byTerm, byEngine;
    std::string err;
    ASSERT_TRUE(compileMatcher(pattern, &byTerm, &err)) << err;
    ASSERT_TRUE(compileMatcher(pattern, &byEngine, &err)) << err;
    byEngine.lineWay = LineWay::Regex;
    EXPECT_EQ(byTerm.lineWay == LineWay::Occurrences, c.literal);
    for (const Matcher* m : {&byTerm, &byEngine}) {
      EXPECT_TRUE(lineMatches(*m, c.line));
      std::string out;
      appendHighlighted(out, *m, c.line);
      EXPECT_EQ(out, c.highlighted);
    }
  }
}

// Terms that match empty (at a boundary, at an end, or always), alone, one
// after another and as alternatives, on every line of up to four
// characters of a few kinds: every highlight and every report is the
// reference's, byte for byte, empty spans at the line's end included.
TEST(SearchTest, EmptyMatchesAtEveryPositionAreTheReferences) {
  const std::vector<std::string> kAtoms = {"\\b",  "\\B", "$",   "^",  "x*",
                                           "(?:)", "a?",  "\\A", "\\z"};
  std::vector<std::string> terms = kAtoms;
  for (const std::string& p : kAtoms) {
    for (const std::string& q : kAtoms) {
      terms.push_back(p + q);
      terms.push_back(p + "|" + q);
    }
    terms.push_back("a" + p);
    terms.push_back(p + "a");
    terms.push_back("x|" + p);
  }
  const std::vector<std::string> kChars = {"a", "x", " ", "\xc3\xa9", "\xff"};
  std::vector<std::string> lines{""};
  for (size_t from = 0, length = 0; length < 4; ++length) {
    size_t to = lines.size();
    for (size_t k = from; k < to; ++k) {
      for (const std::string& c : kChars) lines.push_back(lines[k] + c);
    }
    from = to;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  for (const std::string& term : terms) {
    SCOPED_TRACE(term);
    const std::string pattern = ref::pattern(term, false);
    std::unique_ptr<RE2> re = ref::compile(pattern);
    ASSERT_TRUE(re);
    Matcher m = threadMatcher(pattern);
    for (const std::string& line : lines) {
      std::string got;
      appendHighlighted(got, m, line);
      ASSERT_EQ(got, ref::highlight(*re, line)) << "line [" << line << "]";
    }
    Sink out(nullptr, nullptr);
    reportText(text, 0, text.size(), 0, m, out);
    ASSERT_TRUE(out.text == ref::report(text, *re, 0, 0, false));
  }
}

TEST(SearchTest, SelectsOnlyOnCharacterBoundaries) {
  Matcher m;
  std::string err;
  ASSERT_TRUE(compileMatcher("(\\B)", &m, &err));
  // The only two positions in "a", before and after it, are both word boundaries, which leaves \B
  // no place to match.
  EXPECT_FALSE(lineMatches(m, "a"));
  // RE2 alone would see \B between the two bytes of é after "a".
  ASSERT_TRUE(compileMatcher("(a\\B)", &m, &err));
  EXPECT_FALSE(lineMatches(m, "a\xc3\xa9"));
}

TEST(SearchTest, ErrorsDropTheReport) {
  // One byte more than the longest line accepted; the search at the end of this test shows that
  // 65535 bytes still pass.
  const std::string longLine(65536, 'x');
  Outcome o = search("x\nx\n" + longLine + "\nx\n", "x");
  EXPECT_EQ(o.report, "");
  EXPECT_FALSE(o.hasMatch);
  EXPECT_EQ(o.error, "read in: line too long\n");

  o = search(std::string(65535, 'x') + "\n", "^x+$");
  EXPECT_EQ(o.report, num(1, ':') + hl(std::string(65535, 'x')) + "\n");
}

TEST(SearchTest, RejectsInvalidPatterns) {
  Matcher m;
  std::string err;
  // RE2 accepts repetition counts up to 1000, so 1001 is the first one refused.
  EXPECT_FALSE(compileMatcher("(a{1001})", &m, &err));
  EXPECT_EQ(
      err,
      "invalid search pattern \"(a{1001})\": invalid repetition size: {1001}");
  // The byte that is not UTF-8 must appear in the message as the four characters \xff, not raw.
  EXPECT_FALSE(compileMatcher("(\xff)", &m, &err));
  EXPECT_EQ(err, "invalid search pattern \"(\\xff)\": invalid UTF-8");
}

TEST(SearchTest, FlushesLargeReportsInChunks) {
  // Each line makes 30 bytes of report plus the digits of its number, some 33 KB in all, which is
  // about eight times the 4096 given to the sink below.
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "needle\n";
  TempTree t;
  t.File("in", input);
  Matcher m;
  std::string err;
  ASSERT_TRUE(compileMatcher("(needle)", &m, &err));
  int fd = open(t.At("in").c_str(), O_RDONLY);
  ReadBuffer buf;
  std::string flushed;
  size_t calls = 0;
  Sink out(
      nullptr,
      [&](std::string& text) {
        // The callback only copies the text. The comparison below would find repeated bytes if the
        // text were not emptied between calls.
        flushed += text;
        ++calls;
      },
      4096);
  searchFile(fd, "in", m, buf, &out);
  close(fd);
  std::string expected;
  for (int i = 1; i <= 1000; ++i) expected += num(i, ':') + hl("needle") + "\n";
  // What came in after the last flush is still in the sink, so both parts together make the
  // report.
  EXPECT_EQ(flushed + out.text, expected);
  EXPECT_GT(calls, 1u);
}

// A stream longer than the reader's window is read through it, the front
// dropped where no report can reach: the report, line numbers and context
// must be those of the whole text, with hits, long lines and empty lines
// on both sides of every drop.
TEST(SearchTest, WindowedReadAgreesWithTheWholeText) {
  std::string text;
  uint32_t seed = 7;
  auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  // Two rare lines far past the first window, one just after a long line.
  bool first = false, second = false;
  while (text.size() < (3 << 20)) {
    if (!first && text.size() > 1200000) {
      text += "marker one\n";
      first = true;
    }
    if (!second && text.size() > 2400000 && text.back() == '\n' &&
        text[text.size() - 2] == 'w') {
      text += "marker two\n";
      second = true;
    }
    uint32_t r = rnd() % 1000;
    if (r < 3) {
      text += std::string(60000 + rnd() % 5000, 'w') + "\n";
    } else if (r < 8) {
      text += "a needle here\r\n";
    } else if (r < 20) {
      text += "\n";
    } else {
      text += "line " + std::to_string(text.size()) + "\n";
    }
  }
  ASSERT_TRUE(first && second);
  const std::string kTails[] = {"", "needle at the end", "needle\n\xff\n"};
  struct Flags {
    bool inverse, wanted;
    int64_t before, after;
  };
  const Flags kFlags[] = {{false, true, 0, 0}, {false, true, 1, 0},
                          {false, true, 3, 2}, {false, true, 5000, 0},
                          {true, true, 0, 0},  {false, false, 0, 0},
                          {true, false, 0, 0}};
  SettingsScope scope;
  for (const std::string& tail : kTails) {
    TempTree t;
    t.File("in", text + tail);
    const std::string whole = text + tail;
    const bool valid = tail.find('\xff') == std::string::npos;
    for (const Flags& f : kFlags) {
      inverse = f.inverse;
      before = f.before;
      after = f.after;
      for (const char* term : {"needle", "^$", "e", "marker", "zqxj"}) {
        // A wide window around every line would print the text many times.
        if (f.before > 3 && (term[0] == '^' || term[0] == 'e')) continue;
        SCOPED_TRACE(testing::Message()
                     << "term " << term << " tail " << tail.size() << " -v "
                     << f.inverse << " report " << f.wanted << " -B "
                     << f.before << " -A " << f.after);
        Matcher m;
        std::string err;
        ASSERT_TRUE(compileMatcher(buildPattern(term), &m, &err)) << err;
        Sink want(nullptr, nullptr);
        reportText(whole, 0, whole.size(), 0, m, want);
        const bool wantMatch = hasMatchingLine(whole, m);
        for (bool textOnly : {false, true}) {
          int fd = open(t.At("in").c_str(), O_RDONLY);
          ReadBuffer buf;
          Sink got(nullptr, nullptr);
          ::Outcome r = searchFile(fd, "in", m, buf, f.wanted ? &got : nullptr,
                                   -1, textOnly);
          close(fd);
          if (textOnly && !valid) {
            // Not text, it prints nothing; where nothing of it would print
            // anyway, whether it is text is not asked.
            if (wantMatch || f.inverse) {
              EXPECT_TRUE(r.binary);
            } else {
              EXPECT_FALSE(r.hasMatch);
            }
            EXPECT_EQ(got.text, "");
            continue;
          }
          EXPECT_EQ(r.hasMatch, wantMatch);
          EXPECT_EQ(got.text, f.wanted ? want.text : "");
          // Without a report to build, the window is all it holds.
          if (!f.wanted || (!wantMatch && !f.inverse && f.before < 5000)) {
            EXPECT_LE(buf.capacity, size_t{1} << 20);
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

// Every buffer-search shortcut must select exactly the lines that testing
// each line on its own selects.
// A file is left out whole where any of its lines is not text, wherever
// that line sits: in the piece read first (dropped before the match is
// read), beside the match, after it in a later piece, or before a line too
// long to read. Whether it is text is asked only where something of it
// would print, so a file with no match and no error prints nothing either
// way; where it would print, the verdict is the whole file's.
TEST(SearchTest, NotTextAnywhereLeavesTheFileOut) {
  TuningFor small([](Tuning& t) { t.readWindow = 4096; });
  const std::string filler = [] {
    std::string f;
    for (int n = 0; f.size() < 20000; ++n)
      f += "line " + std::to_string(n) + "\n";
    return f;
  }();
  const std::string bad = "bad \xff byte\n";
  const std::string longLine = std::string(70000, 'w') + "\n";
  struct Case {
    const char* name;
    std::string text;
    bool binary;  // what the search says: nothing of it printed
    std::string error;
  };
  const Case kCases[] = {
      {"first piece, match far after", bad + filler + "needle\n" + filler, true,
       ""},
      {"beside the match", filler + "needle \xff\n" + filler, true, ""},
      {"after the match, a later piece", "needle\n" + filler + bad, true, ""},
      {"before a long line", bad + filler + longLine + "needle\n", true, ""},
      {"no match, a long line after", filler + longLine, false,
       "read f: line too long\n"},
      {"no match, not text, read at once: nothing asked", bad + "line\n", false,
       ""},
      {"text, a match", filler + "needle\n", false, ""},
  };
  SettingsScope scope;
  Matcher m = threadMatcher(buildPattern("needle"));
  for (const Case& c : kCases) {
    for (bool fromSize : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (fromSize ? ", sized" : ""));
      TempTree t;
      t.File("f", c.text);
      int fd = open(t.At("f").c_str(), O_RDONLY);
      ReadBuffer buf;
      Sink got(nullptr, nullptr);
      ::Outcome r = searchFile(fd, "f", m, buf, &got,
                               fromSize ? int64_t(c.text.size()) : -1, true);
      close(fd);
      EXPECT_EQ(r.binary, c.binary);
      EXPECT_EQ(r.error, c.binary ? "" : c.error);
      if (c.binary || !c.error.empty()) {
        EXPECT_EQ(got.text, "");
      }
    }
  }
}

// A term of one word under -i whose letters fold in ASCII alone is found
// in the whole buffer by its folded occurrences: every report is the
// reference's, RE2 alone line by line, over lines of both cases, stray
// bytes, CRLF, the characters that fold to k and s, and lines long enough
// to cross the finder's blocks. Words with k or s, which take other paths,
// are held to it too.
TEST(SearchTest, FoldedTermsReportWhatRe2Reports) {
  const char* kTerms[] = {"error", "ERROR", "a_B", "x",    "e-r",   "Copyright",
                          "ab1",   "aba",   "sk",  "Kiss", "\\x41b"};
  std::mt19937 rnd(17);
  const char* kPieces[] = {
      "error",    "ErRoR", "ERROR",     "erro", "a_b", "A_B", "x",
      "X",        "e-R",   "COPYRIGHT", "ab1",  "AbA", "bab", "\xe2\x84\xaa",
      "\xc5\xbf", "\xff",  "\r",        " ",    "\n",  "sk",  "KISS"};
  std::string text;
  for (int k = 0; k < 4000; ++k) {
    text += kPieces[rnd() % std::size(kPieces)];
    if (k % 700 == 0) text += std::string(100 + rnd() % 64, 'q');
  }
  text += "\n";
  for (const char* term : kTerms) {
    SCOPED_TRACE(term);
    std::unique_ptr<RE2> re = ref::compile(ref::pattern(term, true));
    ASSERT_TRUE(re);
    const std::string want = ref::report(text, *re, 0, 0, false);
    EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 3);
    EXPECT_TRUE(search(text, term, {.insensitive = true}).report == want);
    // And the path under test takes it, where it may.
    SettingsScope scope;
    insensitive = true;
    Matcher m = threadMatcher(buildPattern(term));
    const std::string_view t(term);
    const bool folds = t.find_first_of("kKsS") == std::string_view::npos;
    EXPECT_EQ(m.scan == ScanMode::Folded,
              folds && __builtin_cpu_supports("avx2"));
  }
}

// Every buffer-search shortcut must select exactly the lines that testing
// each line on its own selects.
TEST(SearchTest, BufferSearchAgreesWithLineByLine) {
  const char* kTerms[] = {
      "ab",
      "a",
      "\xc3\xa9",
      "b|ab",
      "ab|\xc3\xa9",
      "a+b",
      "[ab]+",
      "^a",
      "b$",
      "^$",
      "\\bb",
      "\\B",
      "x*",
      "a.b",
      "\\pL",
      "\\p{Greek}+",
      "\xce\x93",
      "a\\.b",
      "a{2}",
      "ab?c",
      "c{0}a",
      "[^a]",
      "\\s",
      "a\\sb",
      "_t\\b",
      "(?i)AB",
      "(?m)^b",
      "(?-m)^a",
      "\\Aa",
      "b\\z",
      "ab*",
      "b|",
      "\\x{FFFD}",
      "a[b\\]]c",
      // Found by fuzzing: RE2's match range drops alternatives after \b.
      "\xc3\xa9"
      "a|\\b",
      "\\b\xc3\xa9"
      "a|\xce\x93",
      // The term sits inside a group: a leading "?" makes it a flag, named or
      // non-capturing group, and a ")" closes it early.
      "?:ab",
      "?i:AB",
      "?s:a.b",
      "?-i:ab",
      "?P<n>ab",
      "?:a|b",
      "?-m:^a",
      "a)(b",
      "a)|(b",
      ")|(ab",
      "?:b{1,}?[^c \\d]",
      "?:\xc3\xa9",
      // More words than one filter pass takes; the control byte keeps the
      // term from the prefilter, so the finder takes them one by one.
      "\x01|a|b|ab|ba|bc|cb|aa|bb|c",
      // Words enough for the prefilter.
      "ab|ba|c_|t.|_",
  };
  // Order matters: the first eight entries are plain ASCII without CR, and even rounds draw from
  // those alone. LF is listed twice to keep lines short and empty lines frequent.
  const std::string kAlphabet[] = {"a",        "b",    "c",  " ",  "_",
                                   "t",        "\n",   "\n", "\r", "\xc3\xa9",
                                   "\xce\x93", "\xff", "."};
  // And terms drawn from the syntax tree's grammar.
  std::vector<std::string> terms(std::begin(kTerms), std::end(kTerms));
  RandomTerms grammar(3);
  // Counts accepted terms, not attempts: a drawn term that RE2 refuses is skipped and another is
  // drawn. Quiet keeps those refusals out of the log.
  while (terms.size() < std::size(kTerms) + 60) {
    std::string term = grammar.term();
    if (RE2(buildPattern(term), RE2::Quiet).ok()) terms.push_back(term);
  }
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int k = 0, n = 20 + rnd() % 200; k < n; ++k) {
      // Some rounds are clean UTF-8 without CR, so the RE2 buffer path runs.
      size_t pick = rnd() % (round % 2 ? 13 : 8);
      text += kAlphabet[pick];
    }
    for (const std::string& term : terms) {
      SCOPED_TRACE(testing::Message() << "term " << term << " text " << text);
      Matcher m;
      std::string err;
      ASSERT_TRUE(compileMatcher(buildPattern(term), &m, &err)) << err;
      std::string expected;
      // lineAt sets next, the start of the following line. The line number grows in the loop
      // header, so lines skipped by continue are counted too.
      for (size_t pos = 0, next, n = 1; pos < text.size(); pos = next, ++n) {
        std::string_view line = lineAt(text, pos, &next);
        if (!lineMatches(m, line)) continue;
        expected += num(static_cast<int>(n), ':');
        appendHighlighted(expected, m, line);
        expected += '\n';
      }
      // search() runs with default settings, so the expected text needs no context lines and no
      // "--".
      EXPECT_EQ(search(text, term).report, expected);
    }
  }
}

}  // namespace
