// A sink's lines as bytes: each kind of line, a line whose text goes before
// it is rendered, the widest number and a line of empty matches, and lines
// rendered in many batches, against bytes written out by hand.
#include "render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lines.h"
#include "report_bytes.h"
#include "settings.h"
#include "sink.h"
#include "testutil.h"

namespace {

Matcher compiled(const std::string& term) {
  Matcher m;
  std::string err;
  EXPECT_TRUE(compileMatcher(buildPattern(term), &m, &err)) << err;
  return m;
}

TEST(RenderTest, EachKindOfLine) {
  SettingsScope scope;
  Matcher m = compiled("ab");
  LineSearch ls{m, false, {}};
  std::string flushed;
  Sink sink(nullptr, [&](std::string& t) { flushed += t; });
  sink.context(4, Sink::Kind::Before, "before");
  sink.selected(ls, 4, "xabyab");
  sink.context(6, Sink::Kind::After, "after");
  sink.windowEnd();
  // A line whose text is gone by the time the sink renders it.
  std::string gone = "kept line";
  sink.context(9, Sink::Kind::After, gone, false);
  gone.assign(gone.size(), '#');
  sink.flush();
  EXPECT_EQ(flushed, num(4, '-') + "before\n" + num(5, ':') + "x" + hl("ab") +
                         "y" + hl("ab") + "\n" + num(6, '+') + "after\n--\n" +
                         num(9, '+') + "kept line\n");
}

TEST(RenderTest, InverseLinesArePlain) {
  SettingsScope scope;
  inverse = true;
  Matcher m = compiled("ab");
  LineSearch ls{m, false, {}};
  Sink sink(nullptr, nullptr);
  sink.selected(ls, 0, "no match here");
  sink.settle();
  EXPECT_EQ(sink.text, num(1, ':') + "no match here\n");
}

TEST(RenderTest, WidestNumberAndEveryEmptyMatch) {
  SettingsScope scope;
  // An empty match at every character start of a line at the longest a
  // line may be, under the widest number: the most bytes a line renders to.
  Matcher m = compiled("x*");
  LineSearch ls{m, false, {}};
  const std::string line(kMaxLineBytes - 1, 'a');
  Sink sink(nullptr, nullptr);
  sink.selected(ls, UINT64_MAX - 1, line);
  sink.settle();
  std::string want = num(UINT64_MAX, ':');
  for (char c : line) want += hl("") + c;
  want += hl("") + "\n";
  EXPECT_EQ(sink.text, want);
}

TEST(RenderTest, ManyBatchesGiveTheSameBytes) {
  SettingsScope scope;
  after = 1;
  Matcher m = compiled("n");
  LineSearch ls{m, false, {}};
  std::string want, flushed;
  size_t flushes = 0;
  Sink sink(
      nullptr,
      [&](std::string& t) {
        flushed += t;
        ++flushes;
      },
      4096);
  // The text the lines are viewed in stays until they are rendered.
  std::vector<std::string> texts;
  texts.reserve(20000);
  for (uint64_t i = 0; i < 20000; ++i) {
    const std::string& text = texts.emplace_back("line n" + std::to_string(i));
    sink.selected(ls, 2 * i, text);
    sink.context(2 * i + 2, Sink::Kind::After, "other", i % 3 != 0);
    sink.windowEnd();
    want += num(2 * i + 1, ':') + "li" + hl("n") + "e " + hl("n") +
            std::to_string(i) + "\n" + num(2 * i + 2, '+') + "other\n--\n";
  }
  sink.flush();
  EXPECT_EQ(flushed, want);
  EXPECT_GT(flushes, 100u);
}

}  // namespace
