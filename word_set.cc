// The word set's automaton. Tested by tests/word_set_test.cc.
#include "word_set.h"

#include <emmintrin.h>

#include <cstring>

#include "tuning.h"

namespace {

constexpr size_t npos = std::string_view::npos;

unsigned char fold(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// Decides whether case can matter for a word: one without ASCII letters matches the same bytes
// either way.
bool hasLetter(const std::string& w) {
  for (unsigned char b : w) {
    if (fold(b) >= 'a' && fold(b) <= 'z') return true;
  }
  return false;
}

}  // namespace

// The trie must be complete before link() runs, because link() reads every zero entry as a missing
// child. Lists of unequal length also give null.
std::shared_ptr<const WordSet> WordSet::make(
    const std::vector<std::string>& words, const std::vector<bool>& caseless) {
  if (words.empty() || caseless.size() != words.size()) return nullptr;
  auto set = std::make_shared<WordSet>();
  if (!set->addWords(words, caseless)) return nullptr;
  set->link();
  return set;
}

bool WordSet::addWords(const std::vector<std::string>& words,
                       const std::vector<bool>& caseless) {
  // Each folded byte a word holds has a class of its own, every other byte
  // class 0, so that a row is as narrow as the words' alphabet.
  bool used[256] = {};
  for (const std::string& w : words) {
    if (w.empty() || w.find('\n') != std::string::npos) return false;
    for (unsigned char b : w) used[fold(b)] = true;
  }
  // Numbering starts at 1 to keep class 0 for bytes in no word. Folding leaves fewer than 256
  // classes, so each fits a uint8_t.
  classes_ = 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) cls_[b] = static_cast<uint8_t>(classes_++);
  }
  for (int b = 'A'; b <= 'Z'; ++b) cls_[b] = cls_[b + 32];
  // The bound as a number of rows, the start state's included.
  const size_t most = tuning.wordSetBytes / sizeof(uint32_t) / classes_;

  // The trie, by row offsets: 0, the start state, is no state's child.
  next_.assign(classes_, 0);
  std::vector<uint32_t> wordState(words.size());
  for (size_t k = 0; k < words.size(); ++k) {
    uint32_t state = 0;
    for (unsigned char b : words[k]) {
      uint32_t child = next_[state + cls_[b]];
      if (child == 0) {
        if (next_.size() / classes_ >= most) return false;
        // A new row goes at the end, so its offset is the old size. For "ab" and "ac" (4 classes),
        // the rows are start 0, "a" 4, "ab" 8 and "ac" 12.
        child = static_cast<uint32_t>(next_.size());
        next_[state + cls_[b]] = child;
        next_.resize(next_.size() + classes_, 0);
      }
      state = child;
    }
    wordState[k] = state;
    lengths_.push_back(static_cast<uint32_t>(words[k].size()));
    // The automaton matches folded bytes, so only a case-sensitive word with letters needs a
    // second look. No word is empty, which leaves "" free to mean no check.
    exact_.push_back(caseless[k] || !hasLetter(words[k]) ? "" : words[k]);
  }

  // Each state's own words, by state.
  const size_t states = next_.size() / classes_;
  ownStart_.assign(states + 1, 0);
  // A counting sort: counts go one slot up, so that the running sum turns them into starts. With 4
  // states and words ending in states 1, 3 and 3, the counts 0,0,1,0,2 become 0,0,1,1,3, and state
  // 3 owns ids_[1] and ids_[2].
  for (uint32_t state : wordState) ++ownStart_[state / classes_ + 1];
  for (size_t i = 0; i < states; ++i) ownStart_[i + 1] += ownStart_[i];
  ids_.resize(words.size());
  std::vector<uint32_t> fill(ownStart_.begin(), ownStart_.end() - 1);
  for (size_t k = 0; k < words.size(); ++k) {
    ids_[fill[wordState[k] / classes_]++] = static_cast<uint32_t>(k);
  }
  return true;
}

void WordSet::link() {
  const size_t states = next_.size() / classes_;
  auto owns = [&](size_t i) { return ownStart_[i + 1] > ownStart_[i]; };
  // Breadth first, each state's missing moves are its suffix's, whose row
  // is complete by then; a row's nonzero entries before that are children.
  std::vector<uint32_t> fail(states, 0);
  wordEnd_.assign(states, 0);
  std::vector<uint32_t> queue;
  queue.reserve(states);
  // States one byte deep keep the start state as their suffix; the start row's zeros stay, meaning
  // no progress.
  for (uint32_t c = 0; c < classes_; ++c) {
    if (next_[c]) queue.push_back(next_[c]);
  }
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t state = queue[q];
    const uint32_t suffix = fail[state / classes_];
    for (uint32_t c = 0; c < classes_; ++c) {
      uint32_t& to = next_[state + c];
      if (to == 0) {
        to = next_[suffix + c];
        continue;
      }
      const uint32_t f = next_[suffix + c];
      fail[to / classes_] = f;
      // The suffix is shallower, so its own link is already set. Skipping suffixes that own no
      // word keeps the walk in eachEnding to states with something to report.
      wordEnd_[to / classes_] = owns(f / classes_) ? f : wordEnd_[f / classes_];
      queue.push_back(to);
    }
  }
  // The flag goes in only now, since the pass above uses the entries as plain row offsets.
  for (uint32_t& to : next_) {
    const size_t i = to / classes_;
    if (owns(i) || wordEnd_[i]) to |= kOut;
  }

  // Bytes are counted, not classes, so a letter takes two places: "foo" and "42" give '4', 'F' and
  // 'f', which still fits.
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    if ((next_[cls_[b]] & ~kOut) == 0) continue;
    if (count < 3) starts_[count] = static_cast<unsigned char>(b);
    ++count;
  }
  startCount_ = count <= 3 ? count : 0;
}

// Reading back from end stays inside the text scanned, as reaching the state took at least the
// word's length in bytes.
bool WordSet::ends(uint32_t id, const char* end) const {
  const std::string& w = exact_[id];
  return w.empty() || std::memcmp(end - w.size(), w.data(), w.size()) == 0;
}

// Goes from the longest ending words to the shortest, until each returns false. After "she", with
// "he" also in the set, it gives "she", then "he".
template <typename Each>
void WordSet::eachEnding(uint32_t state, const char* end, Each each) const {
  for (uint32_t i = state / classes_;;) {
    for (uint32_t k = ownStart_[i]; k < ownStart_[i + 1]; ++k) {
      if (ends(ids_[k], end) && !each(ids_[k])) return;
    }
    if (wordEnd_[i] == 0) return;
    i = wordEnd_[i] / classes_;
  }
}

// The first offset at or after pos whose byte leaves the start state, or
// npos; pos itself where the start bytes are too many to look for.
size_t WordSet::skipToStart(const char* p, size_t pos, size_t n) const {
  if (startCount_ == 0) return pos;
  if (startCount_ == 1) {
    const void* at = std::memchr(p + pos, starts_[0], n - pos);
    return at ? static_cast<const char*>(at) - p : npos;
  }
  const __m128i a = _mm_set1_epi8(static_cast<char>(starts_[0]));
  const __m128i b = _mm_set1_epi8(static_cast<char>(starts_[1]));
  // With two start bytes the third comparison repeats the second, so one loop serves both counts.
  const __m128i c =
      _mm_set1_epi8(static_cast<char>(starts_[startCount_ == 3 ? 2 : 1]));
  for (; pos + 16 <= n; pos += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)),
                     _mm_cmpeq_epi8(x, c));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit k of the mask stands for byte k, so the lowest set bit is the earliest hit.
    if (mask) return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; pos < n; ++pos) {
    unsigned char x = static_cast<unsigned char>(p[pos]);
    if (x == starts_[0] || x == starts_[1] || x == starts_[startCount_ - 1])
      return pos;
  }
  return npos;
}

size_t WordSet::nextHit(std::string_view text, size_t pos) const {
  const char* p = text.data();
  const size_t n = text.size();
  uint32_t state = 0;
  while (pos < n) {
    // Skipping is right only in the start state; elsewhere it would drop a word partly matched.
    if (state == 0) {
      pos = skipToStart(p, pos, n);
      if (pos == npos) return npos;
    }
    const uint32_t to = next_[state + cls_[static_cast<unsigned char>(p[pos])]];
    state = to & ~kOut;
    ++pos;
    if (to & kOut) {
      // The flag promises a folded match only. If every candidate fails its case check, the scan
      // goes on from the same state.
      bool hit = false;
      eachEnding(state, p + pos, [&](uint32_t) {
        hit = true;
        return false;  // one is enough
      });
      if (hit) return pos - 1;
    }
  }
  return npos;
}

void WordSet::occurrences(std::string_view line,
                          std::vector<WordSpan>* out) const {
  out->clear();
  const char* p = line.data();
  const size_t n = line.size();
  uint32_t state = 0;
  for (size_t pos = 0; pos < n;) {
    if (state == 0) {
      pos = skipToStart(p, pos, n);
      if (pos == npos) return;
    }
    const uint32_t to = next_[state + cls_[static_cast<unsigned char>(p[pos])]];
    state = to & ~kOut;
    ++pos;
    if (to & kOut) {
      // Overlapping words are all kept: "she" and "he" in "ushers" give 1 to 4 and 2 to 4, end
      // exclusive.
      eachEnding(state, p + pos, [&](uint32_t id) {
        out->push_back({pos - lengths_[id], pos, id});
        return true;
      });
    }
  }
}
