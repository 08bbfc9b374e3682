// A fixed term matched by its occurrences. Tested by tests/literal_test.cc
// and fuzz/highlight_fuzz.cc.
#include "literal_term.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace {

// Beyond this a term can't match: no line is as long.
constexpr size_t kMaxTermBytes = 65536;

// Keeps folded as long as word, one flag per byte, because foldedAt indexes both with the same i.
bool appendChar(const Node& n, LiteralTerm* t) {
  const char32_t r = n.rune;
  if (r == '\n' || r == '\r' || r == 0xFFFD || (r >= 0xD800 && r <= 0xDFFF) ||
      (n.fold && r >= 0x80)) {
    return false;
  }
  // Setting bit 0x20 lowers an ASCII capital: 'K' (0x4B) becomes 'k' (0x6B). Digits and
  // punctuation fall outside a to z after it ('[' becomes 0x7B) and are added below as exact
  // bytes.
  const char32_t lower = r | 0x20;
  if (n.fold && lower >= 'a' && lower <= 'z') {
    t->word += static_cast<char>(lower);
    t->folded.push_back(true);
    t->anyFolded = true;
    return true;
  }
  appendUtf8(t->word, r);
  // A character of several bytes gets a false for each of them: é adds two bytes and two flags.
  t->folded.resize(t->word.size(), false);
  return true;
}

// Walks the tree depth first, appending in the order the text must appear. On false, t may already
// hold part of the term, so the caller must not use it.
bool appendTerm(const Node& n, LiteralTerm* t) {
  switch (n.kind) {
    case Node::Empty:
      return true;
    case Node::Literal:
      return appendChar(n, t);
    case Node::Group:
      return appendTerm(n.subs[0], t);
    case Node::Concat:
      for (const Node& sub : n.subs) {
        if (!appendTerm(sub, t)) return false;
      }
      return true;
    case Node::Repeat: {
      LiteralTerm once;
      // The size is tested before any copying, so nested counts cannot multiply past the limit.
      // (ab){3} adds six bytes, and a count of zero adds none.
      if (n.min != n.max || !appendTerm(n.subs[0], &once) ||
          once.word.size() * static_cast<size_t>(n.min) > kMaxTermBytes) {
        return false;
      }
      for (int k = 0; k < n.min; ++k) {
        t->word += once.word;
        t->folded.insert(t->folded.end(), once.folded.begin(),
                         once.folded.end());
      }
      t->anyFolded = t->anyFolded || once.anyFolded;
      return true;
    }
    default:
      return false;
  }
}

// Whether t matches line at `at`, and where the match ends.
bool foldedAt(const LiteralTerm& t, std::string_view line, size_t at,
              size_t* end) {
  size_t q = at;
  for (size_t i = 0; i < t.word.size(); ++i) {
    const char c = t.word[i];
    if (!t.folded[i]) {
      if (q >= line.size() || line[q] != c) return false;
      ++q;
    } else if (q < line.size() && (line[q] | 0x20) == c) {
      ++q;
    } else if (c == 'k' && line.substr(q, 3) == "\xe2\x84\xaa") {
      // Three bytes of line stand for one of word, so a folded match's end has to come from q, not
      // from word.size().
      q += 3;
    } else if (c == 's' && line.substr(q, 2) == "\xc5\xbf") {
      q += 2;
    } else {
      return false;
    }
  }
  *end = q;
  return true;
}

// The first place at or after pos where t's first character may begin: its
// byte, or for a folded letter either case or the lead byte of the character
// outside ASCII that folds to it.
size_t foldedStart(const LiteralTerm& t, std::string_view line, size_t pos) {
  const char c = t.word[0];
  const bool folded = t.folded[0];
  // Other letters repeat c here, which adds no hits. The byte E2 also begins characters such as €,
  // so a hit is only a candidate until foldedAt confirms it.
  const char lead = !folded ? c : c == 'k' ? '\xe2' : c == 's' ? '\xc5' : c;
  const char bit = folded ? 0x20 : 0;
  const __m128i want = _mm_set1_epi8(c);
  const __m128i wantLead = _mm_set1_epi8(lead);
  const __m128i fold = _mm_set1_epi8(bit);
  const char* p = line.data();
  const size_t n = line.size();
  for (; pos + 16 <= n; pos += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, fold), want),
                               _mm_cmpeq_epi8(x, wantLead));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // The lowest set bit is the earliest byte: a mask of 0b1000 at pos 32 gives 35.
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
  // Fewer than 16 bytes remain, and another full load would read past the line.
  for (; pos < n; ++pos) {
    if (static_cast<char>(p[pos] | bit) == c || p[pos] == lead) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

bool literalTerm(const Node& root, LiteralTerm* t) {
  *t = LiteralTerm{};
  if (!appendTerm(root, t) || t->word.empty() ||
      t->word.size() > kMaxTermBytes) {
    return false;
  }
  if (!t->anyFolded) t->finder = makeFinder(t->word);
  return true;
}

bool nextOccurrence(const LiteralTerm& t, std::string_view line, size_t pos,
                    size_t* ms, size_t* me) {
  if (!t.anyFolded) {
    size_t at = find(t.finder, line.data(), line.size(), pos);
    if (at == std::string_view::npos) return false;
    *ms = at;
    *me = at + t.word.size();
    return true;
  }
  // A failed candidate moves the search on by one byte only, since a match may overlap it: a
  // folded "aab" in "aaab" fails at 0 and matches at 1.
  for (size_t at = pos;
       (at = foldedStart(t, line, at)) != std::string_view::npos; ++at) {
    if (foldedAt(t, line, at, me)) {
      *ms = at;
      return true;
    }
  }
  return false;
}
