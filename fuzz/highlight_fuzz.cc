// Terms highlighted both ways, by a fixed term's occurrences and by RE2 behind
// wev's shortcuts: every line is selected and highlighted, and every report
// built, byte for byte as the reference (tests/reference.h, RE2 alone)
// gives it. Input: a flag byte (bit 0: -i),
// then one byte per piece: the term's pieces up to a 0xFF byte, then the
// lines' pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"
#include "report.h"
#include "settings.h"
#include "tests/reference.h"

namespace {

// What terms and lines are made of: ASCII, the fold orbits of k, s and the
// sigmas, and code points of every UTF-8 length; terms add regex syntax that
// keeps a term literal (escapes, groups, counted repeats) or does not (the
// zero-width assertions and repeats, which make matches that may be empty
// without matching the empty string), lines
// the bytes that are not UTF-8 (stray continuations, cut sequences, bytes
// never used) and the line break.
// clang-format off
const std::vector<std::string_view> kShared = {
    "a", "b", "A", "B", "k", "K", "s", "S", "x", " ", "1", "_",
    "\xe2\x84\xaa", "\xc5\xbf", "\xce\xa3", "\xcf\x83", "\xcf\x82", "\xc3\xa9",
    "\xc3\x89", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
    "\xf4\x8f\xbf\xbf"};
const std::vector<std::string_view> kTermOnly = {
    "\\.", "\\*", "\\x{212A}", "\\x{17F}", "(?:", ")", "{2}", "{1}", "(?i:",
    "(?-i:", "\\Q.\\E", "()", "[a]", "a|", "\\x{FFFD}", "\\t", "\\b", "\\B",
    "$", "^", "?", "*"};
const std::vector<std::string_view> kLineOnly = {
    ".", "*", "\xef\xbf\xbd", "\x80", "\xc3", "\xe2\x84", "\xc5", "\xff",
    "\xf0\x90\x80", "\xed\xa0\x80", "\xc0\xaf", "\t", "\n"};
// clang-format on

std::string_view piece(const std::vector<std::string_view>& own, uint8_t b) {
  size_t k = b % (kShared.size() + own.size());
  return k < kShared.size() ? kShared[k] : own[k - kShared.size()];
}

[[noreturn]] void differs(const std::string& pattern, std::string_view line,
                          const char* what) {
  std::fprintf(stderr, "pattern [%s] line [%.*s]: %s differs\n",
               pattern.c_str(), static_cast<int>(line.size()), line.data(),
               what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t i = 1;
  std::string term;
  for (; i < size && data[i] != 0xFF; ++i) term += piece(kTermOnly, data[i]);
  std::string text;
  for (++i; i < size; ++i) text += piece(kLineOnly, data[i]);
  std::string pattern;
  {
    SettingsScope scope;
    insensitive = data[0] & 1;
    pattern = buildPattern(term);
  }

  std::unique_ptr<RE2> re = ref::compile(pattern);
  Matcher byTerm, byEngine;
  std::string error;
  if (!re || !compileMatcher(pattern, &byTerm, &error)) return 0;
  compileMatcher(pattern, &byEngine, &error);
  byEngine.lineWay = LineWay::Regex;
  // Both ways, the fixed term's occurrences and RE2 behind wev's shortcuts,
  // must select and highlight every line as the reference does.
  for (std::string_view line : ref::lines(text)) {
    const bool selected = ref::selected(*re, line);
    const std::string want = ref::highlight(*re, line);
    for (const Matcher* m : {&byTerm, &byEngine}) {
      if (lineMatches(*m, line) != selected) {
        differs(pattern, line, "the selection");
      }
      std::string got;
      appendHighlighted(got, *m, line);
      if (got != want) differs(pattern, line, "the highlight");
    }
  }
  const std::string expected = ref::report(text, *re, 0, 0, false);
  for (const Matcher* m : {&byTerm, &byEngine}) {
    Sink out(nullptr, nullptr);
    reportText(text, 0, text.size(), 0, *m, out);
    if (out.text != expected) {
      fprintf(stderr, "[%s]\n[%s]\n", out.text.c_str(), expected.c_str());
      differs(pattern, text, "the report");
    }
  }
  return 0;
}
