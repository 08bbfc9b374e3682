// Random search terms drawn from every construct of the pattern's syntax tree
// (literals and escapes, classes, anchors, groups and flags, alternation,
// repetitions), with the leads that once tripped the readers, characters and
// range ends from the whole byte space in every spelling, and random texts to
// search them in.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utf8.h"

/// Every spelling RE2 reads as the byte b: hex, hex in braces, octal, a C
/// escape, escaped punctuation, and b itself where it stands for itself.
inline std::vector<std::string> spellings(unsigned char b, bool inClass) {
  char buf[16];
  std::vector<std::string> out;
  std::snprintf(buf, sizeof buf, "\\x%02X", b);
  out.push_back(buf);
  std::snprintf(buf, sizeof buf, "\\x{%x}", b);
  out.push_back(buf);
  std::snprintf(buf, sizeof buf, "\\%03o", b);
  out.push_back(buf);
  static constexpr char kCEscapes[] = "a\af\ft\tn\nr\rv\v";
  for (size_t k = 0; k + 1 < sizeof kCEscapes; k += 2) {
    if (kCEscapes[k + 1] == static_cast<char>(b))
      out.push_back({'\\', kCEscapes[k]});
  }
  bool punct = b > 0x20 && b < 0x7f && !std::isalnum(b);
  if (punct) out.push_back({'\\', static_cast<char>(b)});
  const char* special = inClass ? "\\]^-[" : "\\^$.[|()?*+{";
  if (b == 0 || !std::strchr(special, b))
    out.push_back(std::string(1, static_cast<char>(b)));
  return out;
}

class RandomTerms {
 public:
  explicit RandomTerms(uint32_t seed) : rnd_(seed) {}

  std::string term() {
    names_ = 0;
    if (drawn_.size() > 64) drawn_.clear();
    std::string t = pick(kLeads);
    t += alternation(0);
    return t;
  }

  /// Lines of letters RE2 folds beyond ASCII, multibyte letters, digits,
  /// punctuation, VT (also alone on a line), CR, empty lines, any ASCII byte,
  /// the characters the terms drew, and in one text of four a stray byte.
  std::string text() {
    static const char* const kText[] = {"a",
                                        "b",
                                        "c",
                                        "k",
                                        "K",
                                        "s",
                                        "S",
                                        "x",
                                        "A",
                                        "1",
                                        "_",
                                        " ",
                                        ".",
                                        "{",
                                        "}",
                                        "-",
                                        "\\",
                                        "\t",
                                        "\v",
                                        "\r",
                                        "\n",
                                        "\n",
                                        "\n",
                                        "\xc3\xa9",
                                        "\xc3\x89",
                                        "\xce\x93",
                                        "\xc5\xbf",
                                        "\xe2\x84\xaa",
                                        "\xef\xbf\xbd",
                                        "ab",
                                        "abc",
                                        "{01}",
                                        "{,3}"};
    std::string s;
    for (size_t k = 0, n = rnd_() % 120; k < n; ++k) {
      uint32_t r = rnd_() % 16;
      if (r == 0) {
        s += static_cast<char>(rnd_() % 0x80);  // any ASCII byte, controls too
      } else if (r == 1 && !drawn_.empty()) {
        appendUtf8(s, drawn_[rnd_() % drawn_.size()]);  // what the terms drew
      } else {
        s += kText[rnd_() % std::size(kText)];
      }
    }
    if (rnd_() % 4 == 0) s.insert(s.begin() + rnd_() % (s.size() + 1), '\xff');
    return s;
  }

  uint32_t next() { return rnd_(); }

 private:
  template <size_t N>
  std::string pick(const char* const (&options)[N]) {
    return options[rnd_() % N];
  }

  std::string alternation(int depth) {
    std::string s = concat(depth);
    while (rnd_() % 5 == 0) {
      s += '|';
      s += concat(depth);
    }
    return s;
  }

  std::string concat(int depth) {
    std::string s;
    for (size_t k = 0, n = rnd_() % 4; k < n; ++k) {
      uint32_t r = rnd_() % 20;
      if (r == 0) {
        s += pick(kFlagSets);  // no repetition may follow a flag group
        continue;
      }
      s += r < 3 && depth < 3 ? group(depth) : atom();
      if (rnd_() % 3 == 0) s += pick(kRepeats);
    }
    return s;
  }

  std::string group(int depth) {
    static const char* const kOpen[] = {
        "(",    "(",    "(?:",   "(?i:", "(?-i:",
        "(?s:", "(?m:", "(?-m:", "(?U:", "(?i-s:"};
    std::string s = pick(kOpen);
    if (rnd_() % 8 == 0) s = "(?P<n" + std::to_string(names_++) + ">";
    s += alternation(depth + 1);
    s += ')';
    return s;
  }

  // A byte 0x00-0x7F (no raw NUL: a command line can't hold one) in any
  // spelling RE2 reads, or a code point of 2, 3 or 4 bytes, raw or in hex.
  std::string anyChar(bool inClass, char32_t* value) {
    if (rnd_() % 4 == 0) {
      static constexpr char32_t kFrom[] = {0x80, 0x800, 0x10000},
                                kTo[] = {0x7ff, 0xffff, 0x10ffff};
      size_t len = rnd_() % 3;
      char32_t c;
      do {
        c = kFrom[len] + rnd_() % (kTo[len] - kFrom[len] + 1);
      } while (c >= 0xd800 && c <= 0xdfff);
      *value = c;
      std::string s;
      if (rnd_() % 2) {
        appendUtf8(s, c);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
        s = buf;
      }
      drawn_.push_back(c);
      return s;
    }
    // The edges of the control, printable and class-syntax bytes, often.
    static constexpr unsigned char kEdges[] = {0x00, 0x09, 0x0a, 0x0b, 0x0d,
                                               0x1f, 0x20, '-',  ']',  '\\',
                                               '^',  0x7e, 0x7f};
    unsigned char b =
        rnd_() % 3 ? rnd_() % 0x80 : kEdges[rnd_() % std::size(kEdges)];
    std::vector<std::string> ways = spellings(b, inClass);
    std::string s = ways[rnd_() % ways.size()];
    if (s == std::string(1, '\0')) s = ways[0];
    *value = b;
    drawn_.push_back(b);
    return s;
  }

  std::string atom() {
    uint32_t r = rnd_() % 12;
    char32_t c;
    if (r >= 10) return anyChar(false, &c);
    if (r < 4) return pick(kLiterals);
    if (r < 6) return pick(kEscapes);
    if (r < 8) return bracket();
    return pick(kOthers);
  }

  std::string bracket() {
    static const char* const kMembers[] = {
        "a",          "b",     "k",          "s",       "x",
        "a-c",        "A-Z",   "0-9",        "_",       ".",
        "\\]",        "\\-",   "\\\\",       "\\d",     "\\w",
        "\\s",        "\\S",   "\\W",        "\\D",     "[:alpha:]",
        "[:^digit:]", "\\pL",  "\\p{Greek}", "\\P{Lu}", "\xc3\xa9",
        "\xce\x93",   "\\x41", "\\x{212A}",  "\\t",     "\\v",
        " ",          "{",     "^"};
    std::string s = rnd_() % 4 == 0 ? "[^" : "[";
    if (rnd_() % 8 == 0) s += "]";  // a member where it opens the class
    for (size_t k = 0, n = 1 + rnd_() % 3; k < n; ++k) {
      if (rnd_() % 3) {
        s += pick(kMembers);
        continue;
      }
      // A member or a range whose ends are drawn from the whole byte space.
      char32_t lo, hi;
      std::string first = anyChar(true, &lo), last = anyChar(true, &hi);
      if (hi < lo) std::swap(first, last);
      s += rnd_() % 2 ? first : first + "-" + last;
    }
    if (rnd_() % 8 == 0) s += '-';
    s += ']';
    return s;
  }

  static constexpr const char* kLeads[] = {
      "",    "",    "",   "",   "",    "",     "",
      "",    "",    "",   "?:", "?i:", "?-i:", "?P<lead>",
      "?s:", ")|(", ")(", "|",  "?i)", "?U)",  "a)|(b"};
  static constexpr const char* kLiterals[] = {"a",
                                              "b",
                                              "c",
                                              "k",
                                              "K",
                                              "s",
                                              "S",
                                              "x",
                                              "A",
                                              "1",
                                              "_",
                                              " ",
                                              "-",
                                              "}",
                                              "]",
                                              ",",
                                              "{",
                                              "{,3}",
                                              "{01}",
                                              "\xc3\xa9",
                                              "\xce\x93",
                                              "\xc5\xbf",
                                              "\xe2\x84\xaa",
                                              "\xef\xbf\xbd",
                                              "ab",
                                              "abc",
                                              "kab"};
  static constexpr const char* kEscapes[] = {
      "\\.",       "\\{",       "\\\\",    "\\-",        "\\_",      "\\ ",
      "\\x41",     "\\x{212A}", "\\101",   "\\0",        "\\t",      "\\v",
      "\\x{FFFD}", "\\Qa.b\\E", "\\Q{\\E", "\\Q\\\\\\E", "\\x{17F}", "\\x5c"};
  static constexpr const char* kOthers[] = {
      ".",   "^",    "$",          "\\A",  "\\z",      "\\b",
      "\\B", "\\d",  "\\D",        "\\s",  "\\S",      "\\w",
      "\\W", "\\pL", "\\p{Greek}", "\\PL", "\\p{^Lu}", "\\C"};
  static constexpr const char* kRepeats[] = {"*",   "+",    "?",      "*?",
                                             "+?",  "??",   "{2}",    "{1,3}",
                                             "{0}", "{2,}", "{0,1}?", "{3}"};
  static constexpr const char* kFlagSets[] = {"(?i)", "(?-i)", "(?U)", "(?-m)",
                                              "(?s)"};

  std::mt19937 rnd_;
  int names_ = 0;
  std::vector<char32_t> drawn_;  // characters the terms drew, for the texts
};
