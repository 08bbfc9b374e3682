// UTF-8 validation as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Tested by tests/utf8_test.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Length (1 to 4) of the valid UTF-8 sequence that starts at p, or 0 when
/// the byte at p does not begin one within the n bytes available.
size_t utf8SeqLen(const unsigned char* p, size_t n);

/// True when all n bytes are valid UTF-8. ASCII runs are checked 32 bytes at
/// a time.
bool validUtf8(const char* p, size_t n);

inline bool validUtf8(std::string_view s) {
  return validUtf8(s.data(), s.size());
}

/// Appends the UTF-8 encoding of r (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t r);
