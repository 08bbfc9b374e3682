// What literals a term promises, and the substring finder.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "finder.h"
#include "line_count.h"
#include "literal_plan.h"
#include "literal_term.h"
#include "testutil.h"
#include "utf8.h"

namespace {

TEST(LiteralTest, PlansLiterals) {
  using K = LiteralPlan::Kind;
  struct Case {
    const char* term;
    bool insensitive;
    K kind;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"return", false, K::Exact, {"return"}},
      {"a\\.b", false, K::Exact, {"a.b"}},
      {"ERROR|WARNING", false, K::Exact, {"ERROR", "WARNING"}},
      {"return", true, K::None, {}},
      {"(?i)return", false, K::None, {}},
      {"foo|", false, K::None, {}},  // the empty alternative matches all
      {"a)|(b", false, K::Exact, {"a", "b"}},  // the pattern is (a)|(b)
      {"[A-Z][a-z]+Error", false, K::Required, {"Error"}},
      {"\\w+_t\\b", false, K::Required, {"_t"}},
      {"colou?r", false, K::Required, {"colo"}},
      {"abc*de", false, K::Required, {"ab"}},  // c may be absent: "ab" or "de"
      {"xab{0,2}cd", false, K::Required, {"xa"}},
      {"ab+cd", false, K::Required, {"bcd"}},  // one b at least, then cd
      {"(foo|bar)bazz", false, K::Exact, {"foobazz", "barbazz"}},
      {"(a[)]b|c)dd", false, K::Required, {"dd"}},
      {"[[:alpha:]|]xy", false, K::Required, {"xy"}},
      {"\\p{Greek}+ab", false, K::Required, {"ab"}},
      {"a{2,}", false, K::Required, {"aa"}},
      {"\\Qa.b\\E", false, K::Exact, {"a.b"}},
      {"x|y[z]", false, K::None, {}},
      // Leads that change the wrapping group, flags, escapes and counts.
      {"?:ab", false, K::Exact, {"ab"}},
      {"?i:ab", false, K::None, {}},
      {"ab(?i)cd", false, K::Required, {"ab"}},
      {"(?i:ab)cd", false, K::Required, {"cd"}},
      {"a\\x41\\x{e9}", false, K::Exact, {"aA\xc3\xa9"}},
      {"ab\\ncd", false, K::Required, {"ab"}},  // lines hold no LF
      {"ab\\rcd", false, K::Required, {"ab"}},  // nor the CR before one
      {"x{3}", false, K::Exact, {"xxx"}},
      {"(ab){2}c", false, K::Exact, {"ababc"}},
      {"(a|b)(c|d)", false, K::Exact, {"ac", "ad", "bc", "bd"}},
      {"^abc$", false, K::Required, {"abc"}},
      {"ab\\bcd", false, K::Required, {"ab"}},
      {"\\x{FFFD}", false, K::Exact, {"\xef\xbf\xbd"}},
      {"(a|b)(c|d)(e|f)(g|h)(i|j)(k|l)(m|n)xyz",
       false,
       K::Required,
       {"xyz"}},  // too many words
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term);
    Node root;
    ASSERT_TRUE(parseSyntax(patternOf(c.term, c.insensitive), &root));
    LiteralPlan p = planLiterals(root);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.words, c.words);
  }
}

TEST(LiteralTest, FindsEveryPlacement) {
  const std::string hay = "xxabxababcab" + std::string(40, 'y') + "abc";
  for (const char* needle : {"ab", "abc", "a", "yyabc", "bx", "zz"}) {
    SCOPED_TRACE(needle);
    Finder f = makeFinder(needle);
    for (size_t from = 0; from <= hay.size(); ++from) {
      EXPECT_EQ(find(f, hay.data(), hay.size(), from), hay.find(needle, from))
          << from;
    }
  }
}

TEST(LiteralTest, FindsTheFirstOfSeveralNeedles) {
  const std::string hay =
      "..WARN.ERRO.ERROR..PANIC" + std::string(50, '.') + "FATAL.ABORT";
  const std::vector<std::string> words = {"ERROR", "WARNING", "FATAL", "PANIC",
                                          "ABORT"};
  std::vector<Finder> finders;
  for (const std::string& w : words) finders.push_back(makeFinder(w));
  for (size_t from = 0; from <= hay.size(); ++from) {
    size_t want = std::string::npos;
    for (const std::string& w : words) want = std::min(want, hay.find(w, from));
    EXPECT_EQ(findAny(finders, hay.data(), hay.size(), from), want) << from;
  }
}

// The wide and narrow filter loops hand over at block edges: needles of
// every length at every offset of haystacks of many sizes.
TEST(LiteralTest, FindersAgreeWithStringFind) {
  uint32_t seed = 7;
  auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  auto word = [&](size_t n) {
    std::string w;
    while (w.size() < n) w += "abc\n"[rnd() % 4];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    std::string hay = word(rnd() % 200);
    std::vector<std::string> words;
    std::vector<Finder> finders;
    for (size_t k = 0, count = 1 + rnd() % 9; k < count; ++k) {
      words.push_back(word(1 + rnd() % 6));
      finders.push_back(makeFinder(words.back()));
    }
    for (size_t from = 0; from <= hay.size(); ++from) {
      SCOPED_TRACE(testing::Message() << hay << " from " << from);
      size_t want = std::string::npos;
      for (const std::string& w : words)
        want = std::min(want, hay.find(w, from));
      ASSERT_EQ(findAny(finders, hay.data(), hay.size(), from), want);
      ASSERT_EQ(find(finders[0], hay.data(), hay.size(), from),
                hay.find(words[0], from));
    }
  }
}

// The folded finder agrees with a plain search where each folded letter
// takes either case: needles of every length and fold at every offset of
// haystacks long enough to cross the 64-byte blocks.
TEST(LiteralTest, FoldedFinderAgreesWithAPlainSearch) {
  std::mt19937 rnd(5);
  auto pick = [&](const char* from) { return from[rnd() % std::strlen(from)]; };
  for (int round = 0; round < 300; ++round) {
    std::string hay;
    for (size_t k = 0, n = rnd() % 300; k < n; ++k) hay += pick("abAB_\na\x80");
    std::string needle;
    std::vector<bool> folded;
    for (size_t k = 0, n = 1 + rnd() % 5; k < n; ++k) {
      bool fold = rnd() % 2;
      needle += fold ? pick("ab") : pick("abAB_");
      folded.push_back(fold);
    }
    FoldedFinder f;
    if (!makeFoldedFinder(needle, folded, &f)) GTEST_SKIP() << "no AVX2";
    auto plainAt = [&](size_t i) {
      for (size_t k = 0; k < needle.size(); ++k) {
        char c = hay[i + k];
        if (folded[k] && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != needle[k]) return false;
      }
      return true;
    };
    for (size_t from = 0; from <= hay.size(); ++from) {
      size_t want = std::string::npos;
      for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (plainAt(i)) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(findFolded(f, hay.data(), hay.size(), from), want)
          << needle << " in " << hay << " from " << from;
    }
  }
}

// The occurrences of a folded term take a letter's other case and, for k
// and s, the one character outside ASCII RE2 folds to each: no other.
TEST(LiteralTest, OnlyKelvinAndLongSFoldToAsciiLetters) {
  RE2 letter("(?i)[a-z]");
  std::vector<char32_t> folding;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    appendUtf8(s, c);
    if (RE2::FullMatch(s, letter)) folding.push_back(c);
  }
  EXPECT_EQ(folding, (std::vector<char32_t>{0x17F, 0x212A}));
  EXPECT_TRUE(RE2::FullMatch("\xc5\xbf", "(?i)s"));
  EXPECT_TRUE(RE2::FullMatch("\xe2\x84\xaa", "(?i)k"));
}

TEST(LiteralTest, CountsLines) {
  std::string s;
  for (size_t n = 0; n < 5000; ++n) {
    EXPECT_EQ(countLines(s.data(), s.size()),
              static_cast<size_t>(std::count(s.begin(), s.end(), '\n')));
    s += n % 3 ? "ab\n" : "\n";
  }
  // Past the point where the byte lanes are folded into the total, with
  // every byte an LF (the most a lane takes), and from every alignment.
  for (std::string t : {std::string(70000, '\n'), s + s + s + s}) {
    for (size_t from = 0; from < 70; ++from) {
      EXPECT_EQ(
          countLines(t.data() + from, t.size() - from),
          static_cast<size_t>(std::count(t.begin() + from, t.end(), '\n')));
    }
  }
}

// A search that counts the lines it passes finds what std::string::find
// does, and its count says the LFs before each hit and before the end:
// texts past the point where the byte lanes are folded (many LFs, the most
// a lane takes) and needles whose filter bytes sit anywhere in them,
// searched from each hit's next line on as a scan does, the count carried
// from hit to hit.
TEST(LiteralTest, CountingSearchCountsWhatItPasses) {
  std::mt19937 rnd(5);
  for (int round = 0; round < 200; ++round) {
    const std::string needle = std::vector<std::string>{
        "ab", "xqz", "a\nb", "needle", "zq"}[round % 5];
    const Finder f = makeFinder(needle);
    std::string hay;
    const size_t size = round < 20 ? 70000 + rnd() % 2000 : rnd() % 3000;
    const int lfEvery = 1 + static_cast<int>(rnd() % 40);
    while (hay.size() < size) {
      if (rnd() % 400 == 0) hay += needle;
      hay += rnd() % lfEvery == 0 ? '\n' : "abxyz"[rnd() % 5];
    }
    // Every byte an LF, as many as a lane takes over and over.
    if (round < 5) hay = std::string(70000, '\n') + needle + "\n\n";
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " needle " << needle);
    LineCount count;
    auto lfs = [&](size_t at) {
      return static_cast<uint64_t>(
          std::count(hay.begin(), hay.begin() + at, '\n'));
    };
    for (size_t from = 0;;) {
      const size_t want = hay.find(needle, from);
      const size_t got = findCounting(f, hay.data(), hay.size(), from, &count);
      ASSERT_EQ(got, want) << "from " << from;
      ASSERT_LE(count.to, hay.size());
      if (got == std::string::npos) break;
      ASSERT_EQ(linesBefore(count, hay.data(), got), lfs(got));
      const size_t lf = hay.find('\n', got);
      if (lf == std::string::npos) break;
      from = lf + 1;
    }
    EXPECT_EQ(linesBefore(count, hay.data(), hay.size()), lfs(hay.size()));
  }
}

}  // namespace
