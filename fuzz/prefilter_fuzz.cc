// Raw terms for the prefilter: wherever RE2 and the tree take a term and a
// Hyperscan pattern is written, every line RE2 selects holds a candidate, in
// the whole text and on its own, in the input's text and in lines of every
// ASCII byte. Input: a flag byte (bit 0: -i), the term, a NUL, the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lines.h"
#include "matcher.h"
#include "prefilter.h"
#include "settings.h"
#include "syntax.h"
#include "syntax_query.h"
#include "utf8.h"

namespace {

// Long terms spend the run compiling databases, not finding faults.
constexpr size_t kMaxTerm = 96;

// Lines that a fault in one member of a class shows on: every byte but LF
// and CR, and code points of each UTF-8 length and of the fold orbits.
const std::string& probeLines() {
  static const std::string lines = [] {
    std::string s;
    for (int b = 0; b < 0x80; ++b) {
      if (b != '\n' && b != '\r')
        s += std::string(1, static_cast<char>(b)) + "\n";
    }
    for (char32_t c : {0xe9, 0xc9, 0x17f, 0x3a3, 0x3c2, 0x3c3, 0x7ff, 0x800,
                       0x212a, 0xfffd, 0x10000, 0x10ffff}) {
      appendUtf8(s, c);
      s += '\n';
    }
    return s;
  }();
  return lines;
}

[[noreturn]] void dropped(const std::string& pattern, const std::string& hs,
                          std::string_view line, const char* where) {
  std::fprintf(stderr, "pattern [%s] -> [%s] drops the line [%.*s] %s\n",
               pattern.c_str(), hs.c_str(), static_cast<int>(line.size()),
               line.data(), where);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nul = input.find('\0');
  std::string term = input.substr(0, nul);
  std::string text = nul == std::string::npos ? "" : input.substr(nul + 1);
  if (term.size() > kMaxTerm) return 0;
  std::string pattern;
  {
    SettingsScope scope;
    insensitive = data[0] & 1;
    pattern = buildPattern(term);
  }

  Matcher m;
  std::string error;
  // A term that matches the empty string selects every line: no prefilter.
  if (!compileMatcher(pattern, &m, &error) || m.matchesEmptyString) return 0;
  Node root;
  if (!parseSyntax(pattern, &root)) return 0;
  bool caseless = false;
  std::string hs = prefilterPattern(root, &caseless);
  Prefilter p;
  if (!makePrefilter(hs, caseless, &p)) return 0;
  // The scan gives Hyperscan valid UTF-8 only, and no CR where "$" could
  // tell it.
  bool endAnchor = holds(root, Node::LineEnd) || holds(root, Node::TextEnd);
  const std::string& given = text;
  for (const std::string* t : {&probeLines(), &given}) {
    if (!validUtf8(*t) || (endAnchor && t->find('\r') != std::string::npos))
      continue;
    PrefilterScan scan;
    for (size_t pos = 0, next; pos < t->size(); pos = next) {
      std::string_view line = lineAt(*t, pos, &next);
      if (!lineMatches(m, line)) continue;
      size_t at = nextCandidate(p, scan, *t, pos);
      if (at < pos || at >= next) dropped(pattern, hs, line, "in the text");
      PrefilterScan alone;
      if (nextCandidate(p, alone, line, 0) == std::string_view::npos) {
        dropped(pattern, hs, line, "alone");
      }
    }
  }
  return 0;
}
