// Random search terms drawn from every construct of the pattern's syntax tree
// (literals and escapes, classes, anchors, groups and flags, alternation,
// repetitions), with the leads that once tripped the readers, and random
// texts to search them in.
#pragma once

#include <random>
#include <string>

class RandomTerms {
 public:
  explicit RandomTerms(uint32_t seed) : rnd_(seed) {}

  std::string term() {
    names_ = 0;
    std::string t = pick(kLeads);
    t += alternation(0);
    return t;
  }

  /// Lines of letters RE2 folds beyond ASCII, multibyte letters, digits,
  /// punctuation, VT (also alone on a line), CR, empty lines, and in one text
  /// of four a stray byte.
  std::string text() {
    static const char* const kText[] = {
        "a", "b", "c", "k", "K", "s", "S", "x", "A", "1", "_", " ", ".", "{", "}",
        "-", "\\", "\t", "\v", "\r", "\n", "\n", "\n", "\xc3\xa9", "\xc3\x89",
        "\xce\x93", "\xc5\xbf", "\xe2\x84\xaa", "\xef\xbf\xbd", "ab", "abc", "{01}", "{,3}"};
    std::string s;
    for (size_t k = 0, n = rnd_() % 120; k < n; ++k) s += kText[rnd_() % std::size(kText)];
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
    static const char* const kOpen[] = {"(", "(", "(?:", "(?i:", "(?-i:", "(?s:",
                                        "(?m:", "(?-m:", "(?U:", "(?i-s:"};
    std::string s = pick(kOpen);
    if (rnd_() % 8 == 0) s = "(?P<n" + std::to_string(names_++) + ">";
    s += alternation(depth + 1);
    s += ')';
    return s;
  }

  std::string atom() {
    uint32_t r = rnd_() % 10;
    if (r < 4) return pick(kLiterals);
    if (r < 6) return pick(kEscapes);
    if (r < 8) return bracket();
    return pick(kOthers);
  }

  std::string bracket() {
    static const char* const kMembers[] = {
        "a",   "b",   "k",    "s",   "x",   "a-c",  "A-Z",  "0-9",  "_",  ".",
        "\\]", "\\-", "\\\\", "\\d", "\\w", "\\s",  "\\S",  "\\W",  "\\D", "[:alpha:]",
        "[:^digit:]", "\\pL", "\\p{Greek}", "\\P{Lu}", "\xc3\xa9", "\xce\x93",
        "\\x41", "\\x{212A}", "\\t", "\\v", " ", "{", "^"};
    std::string s = rnd_() % 4 == 0 ? "[^" : "[";
    if (rnd_() % 8 == 0) s += "]";  // a member where it opens the class
    for (size_t k = 0, n = 1 + rnd_() % 3; k < n; ++k) s += pick(kMembers);
    if (rnd_() % 8 == 0) s += '-';
    s += ']';
    return s;
  }

  static constexpr const char* kLeads[] = {
      "", "", "", "", "", "", "", "", "", "", "?:", "?i:", "?-i:", "?P<lead>", "?s:",
      ")|(", ")(", "|", "?i)", "?U)", "a)|(b"};
  static constexpr const char* kLiterals[] = {
      "a", "b", "c", "k", "K", "s", "S", "x", "A", "1", "_", " ", "-", "}", "]",
      ",", "{", "{,3}", "{01}", "\xc3\xa9", "\xce\x93", "\xc5\xbf", "\xe2\x84\xaa",
      "\xef\xbf\xbd", "ab", "abc", "kab"};
  static constexpr const char* kEscapes[] = {
      "\\.",  "\\{",  "\\\\", "\\-",  "\\_",      "\\ ",   "\\x41", "\\x{212A}",
      "\\101", "\\0", "\\t",  "\\v",  "\\x{FFFD}", "\\Qa.b\\E", "\\Q{\\E",
      "\\Q\\\\\\E", "\\x{17F}", "\\x5c"};
  static constexpr const char* kOthers[] = {
      ".",   "^",   "$",   "\\A", "\\z", "\\b", "\\B", "\\d", "\\D", "\\s",
      "\\S", "\\w", "\\W", "\\pL", "\\p{Greek}", "\\PL", "\\p{^Lu}", "\\C"};
  static constexpr const char* kRepeats[] = {
      "*", "+", "?", "*?", "+?", "??", "{2}", "{1,3}", "{0}", "{2,}", "{0,1}?", "{3}"};
  static constexpr const char* kFlagSets[] = {"(?i)", "(?-i)", "(?U)", "(?-m)", "(?s)"};

  std::mt19937 rnd_;
  int names_ = 0;
};
