// A set of words found all at once: an Aho-Corasick automaton over bytes
// with ASCII letters folded, each word's own case checked where it keeps
// one. It is built in time linear in the words' bytes, so that thousands of
// words start at once, and shared by every thread, read only.
// Tested by tests/word_set_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// An occurrence of word `id` of a set, from `start` to `end`.
struct WordSpan {
  size_t start;
  size_t end;
  uint32_t id;
};

class WordSet {
 public:
  /// The set of words, word k matching ASCII letters in either case where
  /// caseless[k]; null where a word is empty or holds an LF, or the
  /// automaton would take more than tuning.wordSetBytes.
  static std::shared_ptr<const WordSet> make(
      const std::vector<std::string>& words, const std::vector<bool>& caseless);

  /// The offset of the last byte of the first occurrence of a word that
  /// starts at or after pos and ends first, or npos.
  size_t nextHit(std::string_view text, size_t pos) const;

  /// Every occurrence of every word in line, in order of their ends.
  void occurrences(std::string_view line, std::vector<WordSpan>* out) const;

  size_t words() const { return lengths_.size(); }
  uint32_t length(uint32_t id) const { return lengths_[id]; }
  /// Whether the start state is left by three bytes at most, which the
  /// search skips to: the set then scans faster than Hyperscan does.
  bool skipsToStarts() const { return startCount_ > 0; }

 private:
  static constexpr uint32_t kOut = 1u << 31;  // the state ends some word

  // The trie of the words and each state's own words; false past the
  // bound.
  bool addWords(const std::vector<std::string>& words,
                const std::vector<bool>& caseless);
  // Every state's moves, its chain of states that end words, and the start
  // bytes.
  void link();
  bool ends(uint32_t id, const char* end) const;
  // The first state past `state` on the chain of states that end words.
  template <typename Each>
  void eachEnding(uint32_t state, const char* end, Each each) const;
  size_t skipToStart(const char* p, size_t pos, size_t n) const;

  uint8_t cls_[256] = {};       // a byte's class, its letter folded
  uint32_t classes_ = 0;        // a row's width
  std::vector<uint32_t> next_;  // by row offset plus class: a row offset,
                                // with kOut where that state ends a word
  // Per state: its own words (a range of ids_) and the next state on its
  // suffix chain that ends a word (0: none).
  std::vector<uint32_t> ownStart_;
  std::vector<uint32_t> wordEnd_;  // the next state ending a word
  std::vector<uint32_t> ids_;
  std::vector<std::string> exact_;  // per word: its bytes to compare, or ""
  std::vector<uint32_t> lengths_;
  // The bytes that leave the start state, where there are at most three:
  // the search skips to them.
  unsigned char starts_[3] = {};
  int startCount_ = 0;  // 0: more than three
};
