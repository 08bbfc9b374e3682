// The reference report the tests and fuzz targets hold wev to, written from
// the rules on RE2 called directly and sharing no code with wev: the lines
// (LF ends one, one CR before it dropped), the selection, the highlight's
// leftmost-first walk with its step past an empty match, the windows of
// context and standard input's block.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report_bytes.h"

namespace ref {

/// The lines of text: each ends at LF, which is not part of it, less one CR
/// before the LF (or at the end of an unfinished last line).
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

/// The length of the UTF-8 sequence (RFC 3629) at s[i], or 0 for a byte
/// that starts none: such a byte is a character of its own.
inline size_t sequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

/// A line as RE2 reads it: each byte that starts no character stands as
/// U+FFFD. at(k) is the byte of the line that byte k of text stands for;
/// starts(k) says whether a character starts at byte k of text. A line of
/// valid UTF-8 is its own text.
struct Subject {
  std::string text;
  bool same = true;  // text is the line: at and starts are not kept
  std::vector<size_t> atByte;
  std::vector<bool> startsAt;
  size_t at(size_t k) const { return same ? k : atByte[k]; }
  bool starts(size_t k) const {
    if (!same) return startsAt[k];
    return k == text.size() ||
           (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  }
};

inline Subject subjectOf(std::string_view line) {
  Subject s;
  for (size_t i = 0; i < line.size() && s.same;) {
    // Eight bytes of ASCII at a time: lines near 64 KiB are common here.
    uint64_t word;
    if (i + 8 <= line.size() && (std::memcpy(&word, line.data() + i, 8),
                                 word & 0x8080808080808080u) == 0) {
      i += 8;
      continue;
    }
    size_t len = sequenceAt(line, i);
    s.same = len > 0;
    i += len;
  }
  if (s.same) {
    s.text = line;
    return s;
  }
  for (size_t i = 0; i < line.size();) {
    size_t len = sequenceAt(line, i);
    std::string_view piece = len ? line.substr(i, len) : "\xef\xbf\xbd";
    for (size_t k = 0; k < piece.size(); ++k) {
      s.text += piece[k];
      s.atByte.push_back(len ? i + k : i);
      s.startsAt.push_back(k == 0);
    }
    i += len ? len : 1;
  }
  s.atByte.push_back(line.size());
  s.startsAt.push_back(true);
  return s;
}

/// The leftmost-first match that starts at a character at or after pos.
/// RE2's leftmost match may start inside a character (an empty match does,
/// anywhere): then none starts at a character before it, and the search
/// goes on from the next character.
inline bool matchFrom(const RE2& re, const Subject& s, size_t pos, size_t* ms,
                      size_t* me) {
  for (size_t start = pos; start <= s.text.size();) {
    re2::StringPiece m;
    if (!re.Match(s.text, start, s.text.size(), RE2::UNANCHORED, &m, 1)) {
      return false;
    }
    const size_t at = static_cast<size_t>(m.data() - s.text.data());
    if (s.starts(at)) {
      *ms = at;
      *me = at + m.size();
      return true;
    }
    for (start = at + 1; !s.starts(start);) ++start;
  }
  return false;
}

inline bool selected(const RE2& re, std::string_view line) {
  size_t ms, me;
  return matchFrom(re, subjectOf(line), 0, &ms, &me);
}

/// line with every match wrapped in the term's colour: after a match the
/// next is looked for where it ended, one character on after an empty one,
/// and an empty match right where the last one ended is not wrapped.
inline std::string highlight(const RE2& re, std::string_view line) {
  const Subject s = subjectOf(line);
  std::string out;
  size_t copied = 0, pos = 0, lastEnd = 0;
  bool any = false;
  for (size_t ms, me;
       pos <= s.text.size() && matchFrom(re, s, pos, &ms, &me);) {
    if (me > ms || !any || ms != lastEnd) {
      out.append(line.substr(copied, s.at(ms) - copied));
      out += hl(line.substr(s.at(ms), s.at(me) - s.at(ms)));
      copied = s.at(me);
    }
    any = true;
    lastEnd = me;
    if (me > ms) {
      pos = me;
    } else {
      for (pos = me + 1; pos < s.text.size() && !s.starts(pos);) ++pos;
    }
  }
  out.append(line.substr(copied));
  return out;
}

inline std::string prefix(uint64_t number, char marker) {
  return num(number, marker);
}

/// The report lines of text: each selected line in its window (up to
/// `before` lines ahead, `after` lines behind, then "--" where either is
/// asked for; windows never merged), or under inverse every line that does
/// not match, plain and without windows.
inline std::string report(std::string_view text, const RE2& re, int64_t before,
                          int64_t after, bool inverse) {
  const std::vector<std::string_view> all = lines(text);
  std::string out;
  const int64_t n = static_cast<int64_t>(all.size());
  for (int64_t i = 0; i < n; ++i) {
    bool hit = selected(re, all[i]);
    if (inverse) {
      if (!hit) out += prefix(i + 1, ':') + std::string(all[i]) + "\n";
      continue;
    }
    if (!hit) continue;
    for (int64_t k = i - before < 0 ? 0 : i - before; k < i; ++k)
      out += prefix(k + 1, '-') + std::string(all[k]) + "\n";
    out += prefix(i + 1, ':') + highlight(re, all[i]) + "\n";
    for (int64_t k = i + 1; k < n && k - i <= after; ++k)
      out += prefix(k + 1, '+') + std::string(all[k]) + "\n";
    if (before > 0 || after > 0) out += "--\n";
  }
  return out;
}

/// The pattern for term: "(" term ")", after "(?i)" for a search that
/// ignores case.
inline std::string pattern(std::string_view term, bool insensitive) {
  return std::string(insensitive ? "(?i)(" : "(") + std::string(term) + ")";
}

/// RE2 as the reference asks it, quiet; null where the pattern is invalid.
inline std::unique_ptr<RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) re.reset();
  return re;
}

}  // namespace ref
