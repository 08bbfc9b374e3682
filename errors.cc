// The texts of errors.
#include "errors.h"

#include <cstdio>
#include <cstring>

#include "utf8.h"

// Turns errno values and arbitrary bytes into text for messages. errnoText lowercases the ASCII
// letters of the system's text, while quote advances by one byte or one whole UTF-8 sequence, so
// no raw ASCII control character gets through.
std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text's address and may leave buf untouched, so only the return
  // value counts.
  std::string s = strerror_r(err, buf, sizeof buf);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string quote(std::string_view s) {
  std::string q = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = p[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      q += static_cast<char>(c);
    } else if (c < 0x80) {
      const char* named = nullptr;
      switch (c) {
        case '\a':
          named = "\\a";
          break;
        case '\b':
          named = "\\b";
          break;
        case '\f':
          named = "\\f";
          break;
        case '\n':
          named = "\\n";
          break;
        case '\r':
          named = "\\r";
          break;
        case '\t':
          named = "\\t";
          break;
        case '\v':
          named = "\\v";
          break;
      }
      // Control characters without a short form become hex: 0x1b gives \x1b, 0x7f gives \x7f.
      if (named == nullptr) {
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        named = esc;
      }
      q += named;
    } else if (size_t len = utf8SeqLen(p + i, s.size() - i); len > 0) {
      // Copied whole; the continue skips the single-byte step below.
      q.append(s.substr(i, len));
      i += len;
      continue;
    } else {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      q += esc;
    }
    ++i;
  }
  q += '"';
  return q;
}
