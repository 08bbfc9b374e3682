// The SIMD substring finders. Tested by tests/literal_test.cc.
#include "finder.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "line_count.h"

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

}  // namespace

namespace {

// 64 positions at a time where the CPU can, 16 where it can't.
const bool kWide = __builtin_cpu_supports("avx2");

// 32 bytes at p, each OR'ed with fold where kFold.
template <bool kFold>
__attribute__((target("avx2"), always_inline)) inline __m256i load(
    const __m256i* p, __m256i fold) {
  __m256i x = _mm256_loadu_si256(p);
  return kFold ? _mm256_or_si256(x, fold) : x;
}

// Of the 64 starts whose filter bytes are at x and y, those where both are
// in place (each OR'ed with its fold bit first, where kFold), as bits into
// *mask; false, with *mask untouched, where none is.
template <bool kFold>
__attribute__((target("avx2"), always_inline)) inline bool filter64(
    const __m256i* x, const __m256i* y, __m256i a, __m256i b, __m256i fa,
    __m256i fb, uint64_t* mask) {
  __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(load<kFold>(x, fa), a),
                                _mm256_cmpeq_epi8(load<kFold>(y, fb), b));
  __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(load<kFold>(x + 1, fa), a),
                                _mm256_cmpeq_epi8(load<kFold>(y + 1, fb), b));
  __m256i any = _mm256_or_si256(lo, hi);
  if (_mm256_testz_si256(any, any)) return false;
  *mask = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi)))
              << 32;
  return true;
}

// The first 64 starts from *at on, while they end by stop, where both filter
// bytes are in place (each OR'ed with its fold bit first, where kFold): their
// bits, with *at at that block; 0 where none is. Nothing in the loop calls
// out, so that its vectors stay in registers.
template <bool kFold>
__attribute__((target("avx2"))) uint64_t filterWide(const char* p1,
                                                    const char* p2, char c1,
                                                    char c2, char fold1,
                                                    char fold2, size_t stop,
                                                    size_t* at) {
  const __m256i a = _mm256_set1_epi8(c1);
  const __m256i b = _mm256_set1_epi8(c2);
  const __m256i fa = _mm256_set1_epi8(fold1);
  const __m256i fb = _mm256_set1_epi8(fold2);
  size_t i = *at;
  uint64_t mask = 0;
  for (; i + 64 <= stop; i += 64) {
    if (filter64<kFold>(reinterpret_cast<const __m256i*>(p1 + i),
                        reinterpret_cast<const __m256i*>(p2 + i), a, b, fa, fb,
                        &mask)) {
      break;
    }
  }
  *at = i;
  return mask;
}

// filterWide<false> over the starts [*at, stop) of hay, adding to *lf the
// LF bytes of each block of 64 it passes (those of hay[old *at, new *at)):
// the count rides on the filter's own pass instead of a second one. The
// lanes are folded into *lf before any can overflow, and where it stops.
__attribute__((target("avx2"))) uint64_t filterCountingWide(
    const char* hay, size_t first, size_t second, char c1, char c2, size_t stop,
    size_t* at, uint64_t* lf) {
  const __m256i a = _mm256_set1_epi8(c1);
  const __m256i b = _mm256_set1_epi8(c2);
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  size_t i = *at;
  uint64_t mask = 0;
  while (mask == 0 && i + 64 <= stop) {
    __m256i lanesLo = zero, lanesHi = zero;
    const size_t steps = std::min<size_t>((stop - i) / 64, 255);
    for (size_t k = 0; k < steps; ++k, i += 64) {
      if (filter64<false>(reinterpret_cast<const __m256i*>(hay + i + first),
                          reinterpret_cast<const __m256i*>(hay + i + second), a,
                          b, zero, zero, &mask)) {
        break;
      }
      const auto* z = reinterpret_cast<const __m256i*>(hay + i);
      lanesLo = _mm256_sub_epi8(lanesLo,
                                _mm256_cmpeq_epi8(_mm256_loadu_si256(z), nl));
      lanesHi = _mm256_sub_epi8(
          lanesHi, _mm256_cmpeq_epi8(_mm256_loadu_si256(z + 1), nl));
    }
    __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(lanesLo, zero),
                                    _mm256_sad_epu8(lanesHi, zero));
    *lf += static_cast<uint64_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<uint64_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<uint64_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  *at = i;
  return mask;
}

// find's filter loop on 64 positions at a time, over starts [*i, last].
// Returns the match, or npos with *i where the narrow loop takes over.
size_t findWide(const Finder& f, const char* hay, size_t last, size_t* i) {
  const char* needle = f.needle.data();
  const size_t len = f.needle.size();
  size_t at = *i;
  for (;;) {
    uint64_t mask =
        filterWide<false>(hay + f.first, hay + f.second, needle[f.first],
                          needle[f.second], 0, 0, last + 1, &at);
    if (mask == 0) break;
    for (; mask != 0; mask &= mask - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctzll(mask));
      if (std::memcmp(hay + hit, needle, len) == 0) return hit;
    }
    at += 64;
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

namespace {

// The offsets of the two rarest bytes of a needle of n bytes, by rank(i)
// (0 the rarest): the filter's bytes.
template <typename Rank>
void pickFilterBytes(size_t n, const Rank& rank, size_t* first,
                     size_t* second) {
  *first = 0;
  for (size_t i = 1; i < n; ++i) {
    if (rank(i) < rank(*first)) *first = i;
  }
  *second = *first == 0 && n > 1 ? 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    if (i != *first && rank(i) < rank(*second)) *second = i;
  }
}

}  // namespace

Finder makeFinder(std::string needle) {
  Finder f;
  f.needle = std::move(needle);
  auto rank = [&](size_t i) {
    return commonness(static_cast<unsigned char>(f.needle[i]));
  };
  pickFilterBytes(f.needle.size(), rank, &f.first, &f.second);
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

size_t findCounting(const Finder& f, const char* hay, size_t n, size_t from,
                    LineCount* count) {
  const size_t len = f.needle.size();
  if (!kWide || len < 2 || count->to > from) return find(f, hay, n, from);
  if (len > n || from > n - len) return std::string_view::npos;
  count->lines += countLines(hay + count->to, from - count->to);
  count->to = from;
  const char* needle = f.needle.data();
  const size_t stop = n - len + 1;  // past the last possible start
  size_t at = from;
  for (;;) {
    uint64_t mask =
        filterCountingWide(hay, f.first, f.second, needle[f.first],
                           needle[f.second], stop, &at, &count->lines);
    count->to = at;
    if (mask == 0) break;
    for (; mask != 0; mask &= mask - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctzll(mask));
      if (std::memcmp(hay + hit, needle, len) == 0) return hit;
    }
    count->lines += countLines(hay + at, 64);
    at += 64;
    count->to = at;
  }
  return find(f, hay, n, at);
}

uint64_t linesBefore(const LineCount& count, const char* hay, size_t at) {
  return at >= count.to
             ? count.lines + countLines(hay + count.to, at - count.to)
             : count.lines - countLines(hay + at, count.to - at);
}

bool makeFoldedFinder(const std::string& needle,
                      const std::vector<bool>& folded, FoldedFinder* f) {
  if (!kWide || needle.empty() || folded.size() != needle.size()) return false;
  *f = FoldedFinder{};
  f->needle = needle;
  f->fold.assign(needle.size(), '\0');
  for (size_t i = 0; i < needle.size(); ++i) {
    if (folded[i]) f->fold[i] = 0x20;
  }
  // A folded letter is as common as its two cases together: the commoner.
  auto rank = [&](size_t i) {
    auto c = static_cast<unsigned char>(needle[i]);
    return folded[i] ? std::max(commonness(c), commonness(c & ~0x20u))
                     : commonness(c);
  };
  pickFilterBytes(needle.size(), rank, &f->first, &f->second);
  return true;
}

size_t findFolded(const FoldedFinder& f, const char* hay, size_t n,
                  size_t from) {
  const size_t len = f.needle.size();
  if (len == 0 || n < len || from > n - len) return std::string_view::npos;
  const char* needle = f.needle.data();
  const char* fold = f.fold.data();
  auto at = [&](size_t i) {
    for (size_t k = 0; k < len; ++k) {
      if (static_cast<char>(hay[i + k] | fold[k]) != needle[k]) return false;
    }
    return true;
  };
  const size_t last = n - len;  // the last possible start
  size_t i = from;
  for (;;) {
    uint64_t mask = filterWide<true>(
        hay + f.first, hay + f.second, needle[f.first], needle[f.second],
        fold[f.first], fold[f.second], last + 1, &i);
    if (mask == 0) break;
    for (; mask != 0; mask &= mask - 1) {
      size_t hit = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (at(hit)) return hit;
    }
    i += 64;
  }
  for (; i <= last; ++i) {
    if (at(i)) return i;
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
