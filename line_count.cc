// Counting a text's lines. Tested by tests/literal_test.cc.
#include "line_count.h"

#include <immintrin.h>

#include <algorithm>

namespace {

const bool kWide = __builtin_cpu_supports("avx2");

}  // namespace

namespace {

// countLines on 64 bytes a step, in two sets of byte lanes (each LF
// subtracts -1) so that the steps overlap, folded into the total before any
// lane can overflow. Counts while 64 bytes are left; *i says where it ends.
__attribute__((target("avx2"))) size_t countLinesWide(const char* p, size_t n,
                                                      size_t* i) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  size_t count = 0;
  size_t at = *i;
  while (n - at >= 64) {
    __m256i a = zero, b = zero;
    size_t steps = std::min<size_t>((n - at) / 64, 255);
    for (size_t k = 0; k < steps; ++k, at += 64) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      __m256i y =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32));
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(x, lf));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(y, lf));
    }
    __m256i sums =
        _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    count += static_cast<size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  }
  *i = at;
  return count;
}

}  // namespace

size_t countLines(const char* p, size_t n) {
  // Count in byte lanes (each LF subtracts -1), and fold the lanes into the
  // total before any can overflow. Plain SSE2: no popcount instruction.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  size_t count = 0;
  size_t i = 0;
  if (kWide) count = countLinesWide(p, n, &i);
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
