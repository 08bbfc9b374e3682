// UTF-8 validation. Tested by tests/utf8_test.cc.
#include "utf8.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Checks and encodes UTF-8. validUtf8 skips blocks with no high bit set and passes each non-ASCII
// lead to utf8SeqLen, where a length of 0 fails the whole text. appendUtf8 goes the other way and
// shares no state with them.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

const bool kWide = __builtin_cpu_supports("avx2");

// The end of the ASCII run from i on, 64 bytes a step while 64 are left; the
// step that holds a high bit is left to the caller.
__attribute__((target("avx2"))) size_t asciiRunWide(const unsigned char* p,
                                                    size_t n, size_t i) {
  for (; n - i >= 64; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) break;
  }
  return i;
}

}  // namespace

size_t utf8SeqLen(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // stray continuation byte or overlong 2-byte lead
  if (c < 0xE0) return n >= 2 && isCont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !isCont(p[1]) || !isCont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c > 0xF4) return 0;
  if (n < 4 || !isCont(p[1]) || !isCont(p[2]) || !isCont(p[3])) return 0;
  if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
  return 4;
}

bool validUtf8(const char* data, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < n) {
    // ASCII runs go 64 or 32 bytes at a time.
    if (kWide) i = asciiRunWide(p, n, i);
    while (n - i >= 32) {
      uint64_t a, b, c, d;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      std::memcpy(&c, p + i + 16, 8);
      std::memcpy(&d, p + i + 24, 8);
      if (((a | b | c | d) & kHighBits) != 0) break;
      i += 32;
    }
    size_t stop = std::min(n, i + 32);
    while (i < stop) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      size_t len = utf8SeqLen(p + i, n - i);
      if (len == 0) return false;
      i += len;
    }
  }
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  char buf[4];
  size_t n = r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
  for (size_t k = n - 1; k > 0; --k, r >>= 6) {
    buf[k] = static_cast<char>(0x80 | (r & 0x3f));
  }
  // The cast keeps the low byte of 0xF00 >> n: 0xC0, 0xE0 or 0xF0 for n of 2, 3 or 4. For U+20AC,
  // n is 3 and the loop leaves r at 2, giving 0xE2.
  buf[0] = static_cast<char>((0xF00 >> n) | r);
  out.append(buf, n);
}
