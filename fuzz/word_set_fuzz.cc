// The word set against each word compared at each offset: every occurrence
// of every word in each line, and the first hit from each line start.
// Input: a flag byte (bit k % 8: word k is caseless), the words split by
// '|', a NUL, the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/word_occurrences.h"
#include "word_set.h"

namespace {

constexpr size_t npos = std::string_view::npos;

[[noreturn]] void differs(const char* what, size_t at) {
  std::fprintf(stderr, "the word set differs: %s at %zu\n", what, at);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nul = input.find('\0');
  std::string list = input.substr(0, nul);
  std::string text = nul == npos ? "" : input.substr(nul + 1);
  std::vector<std::string> words;
  std::vector<bool> caseless;
  for (size_t from = 0;;) {
    size_t bar = list.find('|', from);
    words.push_back(list.substr(from, bar == npos ? npos : bar - from));
    caseless.push_back(flags >> (caseless.size() % 8) & 1);
    if (bar == npos) break;
    from = bar + 1;
  }
  auto set = WordSet::make(words, caseless);
  bool refused = false;
  for (const std::string& w : words) {
    refused = refused || w.empty() || w.find('\n') != npos;
  }
  if (!set) {
    if (!refused) differs("refused words it takes", 0);
    return 0;
  }
  if (refused) differs("took words it refuses", 0);

  using Found = ref::Occurrence;
  std::vector<WordSpan> got;
  for (const ref::Line& line :
       ref::byLine(text, ref::occurrences(text, words, caseless))) {
    set->occurrences(
        std::string_view(text).substr(line.pos, line.end - line.pos), &got);
    std::vector<Found> seen;
    for (const WordSpan& w : got) seen.emplace_back(w.start, w.end, w.id);
    std::sort(seen.begin(), seen.end());
    if (seen != line.within) differs("occurrences in the line", line.pos);
    if (set->nextHit(text, line.pos) != line.first) {
      differs("the first hit", line.pos);
    }
  }
  return 0;
}
