// Fast substring finders for the buffer search, one needle or several in
// one pass. Tested by tests/literal_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// A substring search that filters 16 positions at a time on two of the
/// needle's rarest bytes.
struct Finder {
  std::string needle;
  size_t first = 0;  // offsets of the two filter bytes in needle
  size_t second = 0;
};

Finder makeFinder(std::string needle);

/// Offset of the first occurrence of f.needle in hay[from, n), or npos.
size_t find(const Finder& f, const char* hay, size_t n, size_t from);

/// The LF bytes of a text before offset `to`: a count kept up as a search
/// passes on.
struct LineCount {
  size_t to = 0;
  uint64_t lines = 0;
};

/// find, counting into *count the lines of what its filter passes on the
/// way (where count->to is not past from), so that a text searched and
/// counted is read once.
size_t findCounting(const Finder& f, const char* hay, size_t n, size_t from,
                    LineCount* count);

/// The LF bytes of hay before `at`, from a count of the same text.
uint64_t linesBefore(const LineCount& count, const char* hay, size_t at);

/// A substring search where some letters match either ASCII case, filtered
/// 64 positions at a time on two of the needle's rarest bytes.
struct FoldedFinder {
  std::string needle;  // a folded letter in lower case
  std::string fold;    // per byte of needle: 0x20 where folded, else 0
  size_t first = 0;    // offsets of the two filter bytes in needle
  size_t second = 0;
};

/// False where the CPU has no 32-byte vectors: the search would be slower
/// than the ways it stands in for.
bool makeFoldedFinder(const std::string& needle,
                      const std::vector<bool>& folded, FoldedFinder* f);

/// Offset of the first place in hay[from, n) where each byte, OR'ed with its
/// fold bit, is f's, or npos.
size_t findFolded(const FoldedFinder& f, const char* hay, size_t n,
                  size_t from);

/// How many needles findAny filters for in one pass.
constexpr size_t kMaxPassNeedles = 8;

/// Offset of the first place in hay[from, n) where any of the needles
/// starts, or npos: one pass for up to kMaxPassNeedles of them, each
/// filtered on its own two bytes; more are searched one by one.
size_t findAny(const std::vector<Finder>& needles, const char* hay, size_t n,
               size_t from);
