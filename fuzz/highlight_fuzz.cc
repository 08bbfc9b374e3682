// Terms highlighted both ways: wherever a literal term's occurrences stand in
// for the regex engine, every line is selected and highlighted byte for byte
// as RE2 selects and highlights it, and every term's report is the one RE2
// gives line by line. Input: a flag byte (bit 0: -i),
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

namespace {

// What terms and lines are made of: ASCII, the fold orbits of k, s and the
// sigmas, and code points of every UTF-8 length; terms add regex syntax that
// keeps a term literal (escapes, groups, counted repeats) or does not, lines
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
    "(?-i:", "\\Q.\\E", "()", "[a]", "a|", "\\x{FFFD}", "\\t"};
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

  Matcher byTerm, byEngine;
  std::string error;
  if (!compileMatcher(pattern, &byTerm, &error)) return 0;
  compileMatcher(pattern, &byEngine, &error);
  byEngine.literal = false;
  // The report, line by line from RE2 alone: what the buffer search, the
  // first match kept from the selection and the searches skipped give.
  std::string expected;
  uint64_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    std::string_view line(text.data() + pos, lf - pos);
    pos = lf + 1;
    ++number;
    bool selected = lineMatches(byEngine, line);
    if (byTerm.literal && lineMatches(byTerm, line) != selected) {
      differs(pattern, line, "the selection");
    }
    std::string a, b;
    appendHighlighted(a, byTerm, line);
    appendHighlighted(b, byEngine, line);
    if (byTerm.literal && a != b) differs(pattern, line, "the highlight");
    if (!selected) continue;
    expected += "\x1b[93m" + std::to_string(number) + ":\x1b[0m " + b + "\n";
  }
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
