// The reference for the word set, shared by its test and its fuzz target
// and by nothing it checks: every occurrence of every word in a text, each
// word compared at each offset (a caseless word's ASCII letters in either
// case).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ref {

/// An occurrence: its start, its end and the word's index.
using Occurrence = std::tuple<size_t, size_t, uint32_t>;

inline bool occursAt(std::string_view text, size_t at, const std::string& w,
                     bool caseless) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  if (at + w.size() > text.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char a = text[at + i], b = w[i];
    if (caseless ? lower(a) != lower(b) : a != b) return false;
  }
  return true;
}

/// Every occurrence of words in text, in order.
inline std::vector<Occurrence> occurrences(
    std::string_view text, const std::vector<std::string>& words,
    const std::vector<bool>& caseless) {
  std::vector<Occurrence> out;
  for (size_t at = 0; at < text.size(); ++at) {
    for (size_t k = 0; k < words.size(); ++k) {
      if (occursAt(text, at, words[k], caseless[k])) {
        out.emplace_back(at, at + words[k].size(), static_cast<uint32_t>(k));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// A line of a text as the word set must see it: where it starts and
/// ends (its LF, or the text's end), the occurrences that lie in it (their
/// offsets in the line), and the first hit a search from its start must
/// give (the least end less one of any occurrence from there on), or npos.
struct Line {
  size_t pos, end;
  std::vector<Occurrence> within;
  size_t first;
};

/// The lines of text, LF-separated, each with what is expected of it, from
/// all the occurrences in text. No word holds an LF, so none spans lines.
inline std::vector<Line> byLine(std::string_view text,
                                const std::vector<Occurrence>& all) {
  std::vector<Line> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t lf = text.find('\n', pos);
    Line line{pos,
              lf == std::string_view::npos ? text.size() : lf,
              {},
              std::string_view::npos};
    for (const auto& [s, e, id] : all) {
      if (s >= pos && e <= line.end)
        line.within.emplace_back(s - pos, e - pos, id);
      if (s >= pos) line.first = std::min(line.first, e - 1);
    }
    pos = line.end + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ref
