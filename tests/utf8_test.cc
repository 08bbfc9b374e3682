// UTF-8 validation by RFC 3629.
#include "utf8.h"

#include <gtest/gtest.h>

namespace {

// Checks validUtf8 against a table of byte strings, each paired with the verdict expected, in one
// loop over the rows.
TEST(Utf8Test, AcceptsAndRejects) {
  struct Case {
    const char* name;
    // Holds its length, so the row of 40 NUL bytes reaches validUtf8 whole.
    std::string in;
    bool valid;
  };
  // Some rows straddle a bound: ed 9f bf is U+D7FF and passes, ed a0 80 would be U+D800 and fails.
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii", "hello world, a longer line of ascii text", true},
      {"NUL bytes", std::string(40, '\0'), true},
      {"two to four bytes", "\xc2\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"stray continuation", "abc\x80", false},
      {"lone 0xFF", "0123456789abcdef\xff", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"truncated at end", "abc\xe2\x82", false},
      {"truncated before ascii", "\xe2\x82z", false},
      {"invalid after a long ascii run",
       std::string(100, 'a') + "\xfe" + std::string(100, 'a'), false},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUtf8(c.in), c.valid);
  }
}

}  // namespace
