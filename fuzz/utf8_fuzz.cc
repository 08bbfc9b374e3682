// The fast validator agrees with a plain byte-by-byte decoder.
#include <cstdint>
#include <cstdlib>

#include "utf8.h"

namespace {

// Decodes one sequence by the book: length from the lead byte, continuation
// bytes, then the code point must be in range for that length.
size_t referenceLen(const uint8_t* p, size_t n) {
  uint8_t c = p[0];
  size_t len;
  uint32_t cp, min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool referenceValid(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t len = referenceLen(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (validUtf8(reinterpret_cast<const char*>(data), size) !=
      referenceValid(data, size)) {
    std::abort();
  }
  for (size_t i = 0; i < size; ++i) {
    if (utf8SeqLen(data + i, size - i) != referenceLen(data + i, size - i))
      std::abort();
  }
  return 0;
}
