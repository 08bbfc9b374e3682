// The word set against every occurrence found by comparing each word at
// each offset.
#include "word_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "testutil.h"
#include "tuning.h"
#include "word_occurrences.h"

namespace {

constexpr size_t npos = std::string_view::npos;

using Found = ref::Occurrence;

// Words and text over alphabets of one to eight bytes (letters of both
// cases, digits, bytes past ASCII), with words starting from one to five of
// them, so that the start state is left by one, two, three or more bytes;
// words repeat, grow from each other and overlap.
TEST(WordSetTest, FindsEveryOccurrenceOfEveryWord) {
  const std::string pool = "aAbBzZ09_\x80\xc3\xff \t";
  std::mt19937 rnd(7);
  for (int round = 0; round < 3000; ++round) {
    std::string alphabet, starts;
    for (size_t n = 1 + rnd() % 8; alphabet.size() < n;)
      alphabet += pool[rnd() % pool.size()];
    for (size_t n = 1 + rnd() % 5; starts.size() < n;)
      starts += alphabet[rnd() % alphabet.size()];
    std::vector<std::string> words;
    std::vector<bool> caseless;
    for (size_t n = 1 + rnd() % (round % 10 ? 12 : 400); words.size() < n;) {
      std::string w(1, starts[rnd() % starts.size()]);
      for (size_t len = rnd() % 6; w.size() <= len;)
        w += alphabet[rnd() % alphabet.size()];
      if (!words.empty() && rnd() % 4 == 0) {
        w.insert(0, words[rnd() % words.size()]);
      }
      words.push_back(w);
      caseless.push_back(rnd() % 2);
    }
    std::string text;
    for (size_t len = rnd() % 400; text.size() < len;) {
      text += rnd() % 40 ? alphabet[rnd() % alphabet.size()] : '\n';
    }
    std::shared_ptr<const WordSet> set = WordSet::make(words, caseless);
    ASSERT_TRUE(set);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", text [" << text << "]");
    std::vector<WordSpan> got;
    for (const ref::Line& line :
         ref::byLine(text, ref::occurrences(text, words, caseless))) {
      set->occurrences(
          std::string_view(text).substr(line.pos, line.end - line.pos), &got);
      std::vector<Found> seen;
      for (const WordSpan& w : got) seen.emplace_back(w.start, w.end, w.id);
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, line.within) << "line at " << line.pos;
      EXPECT_EQ(set->nextHit(text, line.pos), line.first)
          << "from " << line.pos;
    }
  }
}

// Each byte but LF a word of its own, exact and folded, found in a text of
// every byte.
TEST(WordSetTest, EveryByteIsAWordLikeAnyOther) {
  std::string text;
  for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  for (bool fold : {false, true}) {
    std::vector<std::string> words;
    for (int b = 0; b < 256; ++b) {
      if (b != '\n') words.emplace_back(1, static_cast<char>(b));
    }
    std::vector<bool> caseless(words.size(), fold);
    std::shared_ptr<const WordSet> set = WordSet::make(words, caseless);
    ASSERT_TRUE(set);
    std::string line = text;
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    std::vector<WordSpan> got;
    set->occurrences(line, &got);
    std::vector<Found> seen;
    for (const WordSpan& w : got) seen.emplace_back(w.start, w.end, w.id);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, ref::occurrences(line, words, caseless)) << fold;
    EXPECT_EQ(set->nextHit(text, 0), 0u);
  }
}

TEST(WordSetTest, RefusesWhatItCannotHold) {
  EXPECT_FALSE(WordSet::make({}, {}));
  EXPECT_FALSE(WordSet::make({"ab", ""}, {false, false}));
  EXPECT_FALSE(WordSet::make({"a\nb"}, {false}));
  EXPECT_FALSE(WordSet::make({"ab"}, {false, true}));
  std::vector<std::string> words;
  for (int k = 0; k < 1000; ++k) words.push_back(std::to_string(k) + "w");
  std::vector<bool> caseless(words.size(), false);
  EXPECT_TRUE(WordSet::make(words, caseless));
  // About 1 100 states of 12 classes.
  TuningFor small([](Tuning& t) { t.wordSetBytes = 1000 * 12 * 4; });
  EXPECT_FALSE(WordSet::make(words, caseless));
}

}  // namespace
