// Literal shortcuts for the buffer search. Tested by tests/literal_test.cc.
#include "literal.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace {

// How common each byte is in source code and prose, as a rank from 0
// (rarest) to 255 (the space), counted over a large tree of headers,
// documentation and scripts. It only steers which needle bytes filter the
// haystack.
// clang-format off
constexpr unsigned char kCommonness[256] = {
      0,  42,  36,   1,   2,   3,  40,  46,  43, 187, 246,  37,  63,  66,   4,  38,
      5,   6,   7,   8,   9,  10,  49,  11,  45,  12,  13,  65,  14,  15,  16,  39,
    255, 160, 199, 190, 205, 168, 165, 209, 227, 226, 215, 169, 238, 220, 216, 224,
    241, 223, 213, 200, 193, 194, 189, 186, 188, 191, 235, 237, 204, 207, 206, 156,
    166, 222, 192, 218, 208, 232, 203, 196, 184, 221, 170, 176, 212, 198, 217, 214,
    211, 167, 219, 231, 225, 197, 185, 179, 181, 175, 161, 178, 174, 177, 162, 243,
    172, 248, 230, 244, 242, 254, 236, 228, 233, 250, 180, 202, 245, 234, 252, 247,
    239, 171, 251, 249, 253, 240, 210, 195, 201, 229, 173, 183, 164, 182, 163,  44,
    152, 145, 146, 129, 127, 100,  84, 112, 116, 101,  88, 110, 114,  94,  74, 113,
     93,  98,  78,  79, 133, 107, 126,  90, 104, 122,  89,  87, 125, 109,  81, 136,
    159, 124,  75,  82, 123, 111,  85,  96,  99, 128,  76, 102,  92, 108,  86,  83,
    140, 118, 117,  97, 121, 137, 106,  95, 149, 115, 131, 132, 134, 143, 138, 119,
     17,  18, 158, 155, 103,  80,  64,  59,  50,  57,  52,  58,  62,  47, 144,  91,
    157, 154,  61,  54,  51,  60,  67,  70,  69,  68,  55,  56,  41,  19,  48,  20,
    130,  77, 150, 142, 120, 153, 151, 148, 147, 141,  71, 135, 139,  73,  53,  72,
    105,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,
};
// clang-format on

int commonness(unsigned char c) { return kCommonness[c]; }

// What the tree tells of the text of every match of a node: either the
// exact words it matches (`exact`), or that each match begins with `prefix`,
// ends with `suffix` and holds `best` (or one of those two, if longer).
struct Known {
  bool exact = false;
  std::vector<std::string> words;
  std::string prefix, suffix, best;
};

// Beyond these, word sets and repeated words stop being worth their search.
constexpr size_t kMaxProduct = 64;
constexpr size_t kMaxWordBytes = 256;

Known exactly(std::string w) {
  Known k;
  k.exact = true;
  k.words.push_back(std::move(w));
  return k;
}

bool single(const Known& k) { return k.exact && k.words.size() == 1; }

// A node's knowledge with the exact word set forgotten.
Known loose(Known k) {
  if (!k.exact) return k;
  Known l;
  if (k.words.size() == 1) {
    l.prefix = k.words[0];
    l.suffix = std::move(k.words[0]);
  }
  return l;
}

void keepLongest(std::string& best, std::string s) {
  if (s.size() > best.size()) best = std::move(s);
}

// The knowledge of a followed by b. Each piece is copied a bounded number of
// times, so that a long term is read in linear time.
Known join(Known a, Known b) {
  if (a.exact && b.exact && a.words.size() * b.words.size() <= kMaxProduct) {
    if (single(a) && single(b)) {
      a.words[0] += b.words[0];
      return a;
    }
    Known k;
    k.exact = true;
    for (const std::string& x : a.words) {
      for (const std::string& y : b.words) k.words.push_back(x + y);
    }
    return k;
  }
  bool aWhole = single(a), bWhole = single(b);
  a = loose(std::move(a));
  b = loose(std::move(b));
  Known k;
  k.best = std::move(a.best);
  keepLongest(k.best, std::move(b.best));
  keepLongest(k.best, a.suffix + b.prefix);
  k.prefix = aWhole ? a.prefix + b.prefix : std::move(a.prefix);
  k.suffix = bWhole ? a.suffix + b.suffix : std::move(b.suffix);
  return k;
}

Known known(const Node& n);

Known repeated(const Node& n) {
  Known sub = known(n.subs[0]);
  if (n.min == 0) return Known{};  // every match may be empty
  if (!single(sub)) return loose(std::move(sub));
  const std::string& w = sub.words[0];
  std::string run;
  for (int k = 0; k < n.min && run.size() + w.size() <= kMaxWordBytes; ++k) {
    run += w;
  }
  if (n.max == n.min && run.size() == w.size() * n.min) return exactly(run);
  Known k;
  k.prefix = run;
  k.suffix = std::move(run);
  return k;
}

// A literal the plan may search for as bytes: case-sensitive, and neither
// LF nor CR, which lines never hold (a line's CR before its LF is dropped).
bool plainLiteral(const Node& n) {
  return !n.fold && n.rune != '\n' && n.rune != '\r' &&
         !(n.rune >= 0xD800 && n.rune <= 0xDFFF);
}

Known concatenation(const Node& n) {
  Known k = exactly("");
  // Runs of single words are gathered first, so that a long literal term
  // is not joined character by character.
  std::string run;
  for (const Node& sub : n.subs) {
    Known s = known(sub);
    if (single(s)) {
      run += s.words[0];
      continue;
    }
    if (!run.empty()) k = join(std::move(k), exactly(std::move(run)));
    run.clear();
    k = join(std::move(k), std::move(s));
  }
  return join(std::move(k), exactly(std::move(run)));
}

Known known(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
      return exactly("");
    case Node::Literal: {
      if (!plainLiteral(n)) return Known{};
      std::string w;
      appendUtf8(w, n.rune);
      return exactly(std::move(w));
    }
    case Node::Group:
      return known(n.subs[0]);
    case Node::Concat:
      return concatenation(n);
    case Node::Alternate: {
      Known k;
      k.exact = true;
      for (const Node& sub : n.subs) {
        Known s = known(sub);
        if (!s.exact) return Known{};
        for (std::string& w : s.words) k.words.push_back(std::move(w));
      }
      return k;
    }
    case Node::Repeat:
      return repeated(n);
    default:
      return Known{};  // classes, ".", anchors: nothing to search for
  }
}

}  // namespace

LiteralPlan planLiterals(const Node& root) {
  LiteralPlan plan;
  Known k = known(root);
  bool noEmptyWord = true;
  for (const std::string& w : k.words) noEmptyWord = noEmptyWord && !w.empty();
  if (k.exact && noEmptyWord) {
    plan.kind = LiteralPlan::Exact;
    plan.words = std::move(k.words);
    return plan;
  }
  k = loose(std::move(k));
  keepLongest(k.best, std::move(k.prefix));
  keepLongest(k.best, std::move(k.suffix));
  if (k.best.size() >= 2) {
    plan.kind = LiteralPlan::Required;
    plan.words.push_back(std::move(k.best));
  }
  return plan;
}

namespace {

// 32 positions at a time where the CPU can, 16 where it can't.
const bool kWide = __builtin_cpu_supports("avx2");

// find's filter loop on 32 positions at a time, over starts [*i, last].
// Returns the match, or npos with *i where the narrow loop takes over.
__attribute__((target("avx2"))) size_t findWide(const Finder& f,
                                                const char* hay, size_t last,
                                                size_t* i) {
  const char* needle = f.needle.data();
  const size_t len = f.needle.size();
  const __m256i a = _mm256_set1_epi8(needle[f.first]);
  const __m256i b = _mm256_set1_epi8(needle[f.second]);
  size_t at = *i;
  for (; at + 32 <= last + 1; at += 32) {
    __m256i x = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(hay + at + f.first));
    __m256i y = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(hay + at + f.second));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b))));
    for (; mask != 0; mask &= mask - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay + hit, needle, len) == 0) return hit;
    }
  }
  *i = at;
  return std::string_view::npos;
}

// findAny's filter loop on 32 positions at a time, while i + 32 + reach <= n.
template <typename MatchAt>
__attribute__((target("avx2"))) size_t findAnyWide(
    const std::vector<Finder>& needles, const char* hay, size_t n, size_t reach,
    size_t* i, const MatchAt& matchAt) {
  constexpr size_t kMax = 8;
  __m256i first[kMax], second[kMax];
  const size_t count = needles.size();
  for (size_t k = 0; k < count; ++k) {
    first[k] = _mm256_set1_epi8(needles[k].needle[needles[k].first]);
    second[k] = _mm256_set1_epi8(needles[k].needle[needles[k].second]);
  }
  size_t at = *i;
  for (; at + 32 + reach <= n; at += 32) {
    __m256i hits = _mm256_setzero_si256();
    for (size_t k = 0; k < count; ++k) {
      __m256i x = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(hay + at + needles[k].first));
      __m256i y = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(hay + at + needles[k].second));
      hits = _mm256_or_si256(hits,
                             _mm256_and_si256(_mm256_cmpeq_epi8(x, first[k]),
                                              _mm256_cmpeq_epi8(y, second[k])));
    }
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    for (; mask != 0; mask &= mask - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctz(mask));
      if (matchAt(hit)) return hit;
    }
  }
  *i = at;
  return std::string_view::npos;
}

}  // namespace

Finder makeFinder(std::string needle) {
  Finder f;
  f.needle = std::move(needle);
  size_t n = f.needle.size();
  auto rank = [&](size_t i) {
    return commonness(static_cast<unsigned char>(f.needle[i]));
  };
  for (size_t i = 1; i < n; ++i) {
    if (rank(i) < rank(f.first)) f.first = i;
  }
  f.second = f.first == 0 && n > 1 ? 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    if (i != f.first && rank(i) < rank(f.second)) f.second = i;
  }
  return f;
}

size_t find(const Finder& f, const char* hay, size_t n, size_t from) {
  const size_t len = f.needle.size();
  if (len == 0 || n < len || from > n - len) return std::string_view::npos;
  const char* needle = f.needle.data();
  if (len == 1) {
    const void* p = std::memchr(hay + from, needle[0], n - from);
    return p ? static_cast<const char*>(p) - hay : std::string_view::npos;
  }
  const __m128i a = _mm_set1_epi8(needle[f.first]);
  const __m128i b = _mm_set1_epi8(needle[f.second]);
  const size_t last = n - len;  // the last possible start
  size_t i = from;
  if (kWide) {
    size_t at = findWide(f, hay, last, &i);
    if (at != std::string_view::npos) return at;
  }
  for (; i + 16 <= last + 1; i += 16) {
    __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + f.first));
    __m128i y =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + f.second));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay + at, needle, len) == 0) return at;
      mask &= mask - 1;
    }
  }
  for (; i <= last; ++i) {
    if (hay[i + f.first] == needle[f.first] &&
        std::memcmp(hay + i, needle, len) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t findAny(const std::vector<Finder>& needles, const char* hay, size_t n,
               size_t from) {
  if (needles.size() == 1) return find(needles[0], hay, n, from);
  constexpr size_t kMaxNeedles = kMaxPassNeedles;
  if (needles.size() > kMaxNeedles) {
    size_t best = std::string_view::npos;
    for (const Finder& f : needles)
      best = std::min(best, find(f, hay, n, from));
    return best;
  }
  // The filter bytes and their offsets, held in registers for the loop.
  __m128i first[kMaxNeedles], second[kMaxNeedles];
  size_t firstAt[kMaxNeedles], secondAt[kMaxNeedles];
  const size_t count = needles.size();
  size_t reach = 0;  // the farthest filter byte of any needle
  for (size_t k = 0; k < count; ++k) {
    const Finder& f = needles[k];
    first[k] = _mm_set1_epi8(f.needle[f.first]);
    second[k] = _mm_set1_epi8(f.needle[f.second]);
    firstAt[k] = f.first;
    secondAt[k] = f.second;
    reach = std::max({reach, f.first, f.second});
  }
  auto matchAt = [&](size_t at) {
    for (const Finder& f : needles) {
      size_t len = f.needle.size();
      if (at + len <= n && std::memcmp(hay + at, f.needle.data(), len) == 0) {
        return true;
      }
    }
    return false;
  };
  size_t i = from;
  if (kWide) {
    size_t at = findAnyWide(needles, hay, n, reach, &i, matchAt);
    if (at != std::string_view::npos) return at;
  }
  for (; i + 16 + reach <= n; i += 16) {
    __m128i hits = _mm_setzero_si128();
    for (size_t k = 0; k < count; ++k) {
      __m128i x = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(hay + i + firstAt[k]));
      __m128i y = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(hay + i + secondAt[k]));
      hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(x, first[k]),
                                              _mm_cmpeq_epi8(y, second[k])));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    for (; mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (matchAt(at)) return at;
    }
  }
  for (; i < n; ++i) {
    if (matchAt(i)) return i;
  }
  return std::string_view::npos;
}

size_t countLines(const char* p, size_t n) {
  // Count in byte lanes (each LF subtracts -1), and fold the lanes into the
  // total before any can overflow. Plain SSE2: no popcount instruction.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  size_t count = 0;
  size_t i = 0;
  while (n - i >= 16) {
    __m128i lanes = zero;
    size_t blocks = std::min<size_t>((n - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, lf));
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

namespace {

// Beyond this a term can't match: no line is as long.
constexpr size_t kMaxTermBytes = 65536;

bool appendChar(const Node& n, LiteralTerm* t) {
  const char32_t r = n.rune;
  if (r == '\n' || r == '\r' || r == 0xFFFD || (r >= 0xD800 && r <= 0xDFFF) ||
      (n.fold && r >= 0x80)) {
    return false;
  }
  const char32_t lower = r | 0x20;
  if (n.fold && lower >= 'a' && lower <= 'z') {
    t->word += static_cast<char>(lower);
    t->folded.push_back(true);
    t->anyFolded = true;
    return true;
  }
  appendUtf8(t->word, r);
  t->folded.resize(t->word.size(), false);
  return true;
}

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
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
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
  for (size_t at = pos;
       (at = foldedStart(t, line, at)) != std::string_view::npos; ++at) {
    if (foldedAt(t, line, at, me)) {
      *ms = at;
      return true;
    }
  }
  return false;
}
