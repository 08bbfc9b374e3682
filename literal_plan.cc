// The literal plan read off a pattern's tree. Tested by
// tests/literal_test.cc.
#include "literal_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace {

// What the tree tells of the text of every match of a node: either the
// exact words it matches (`exact`), or that each match begins with `prefix`,
// ends with `suffix` and holds `best` (or one of those two, if longer).
struct Known {
  bool exact = false;
  std::vector<std::string> words;
  std::string prefix, suffix, best;
};

// A word of a case-insensitive list with more spellings than this (each k
// and s doubles them) is not worth a word of its own.
constexpr size_t kMaxSpellings = 64;

// Beyond these, word sets and repeated words stop being worth their search.
constexpr size_t kMaxProduct = 64;
constexpr size_t kMaxWordBytes = 256;

Known exactly(std::string w) {
  Known k;
  k.exact = true;
  k.words.push_back(std::move(w));
  return k;
}

bool single(const Known& k) { return k.exact && k.words.size() == 1; }

// A node's knowledge with the exact word set forgotten.
Known loose(Known k) {
  if (!k.exact) return k;
  Known l;
  if (k.words.size() == 1) {
    l.prefix = k.words[0];
    l.suffix = std::move(k.words[0]);
  }
  return l;
}

void keepLongest(std::string& best, std::string s) {
  if (s.size() > best.size()) best = std::move(s);
}

// The knowledge of a followed by b. Each piece is copied a bounded number of
// times, so that a long term is read in linear time.
Known join(Known a, Known b) {
  if (a.exact && b.exact && a.words.size() * b.words.size() <= kMaxProduct) {
    if (single(a) && single(b)) {
      a.words[0] += b.words[0];
      return a;
    }
    Known k;
    k.exact = true;
    for (const std::string& x : a.words) {
      for (const std::string& y : b.words) k.words.push_back(x + y);
    }
    return k;
  }
  bool aWhole = single(a), bWhole = single(b);
  a = loose(std::move(a));
  b = loose(std::move(b));
  Known k;
  k.best = std::move(a.best);
  keepLongest(k.best, std::move(b.best));
  keepLongest(k.best, a.suffix + b.prefix);
  k.prefix = aWhole ? a.prefix + b.prefix : std::move(a.prefix);
  k.suffix = bWhole ? a.suffix + b.suffix : std::move(b.suffix);
  return k;
}

Known known(const Node& n);

Known repeated(const Node& n) {
  Known sub = known(n.subs[0]);
  if (n.min == 0) return Known{};  // every match may be empty
  if (!single(sub)) return loose(std::move(sub));
  const std::string& w = sub.words[0];
  std::string run;
  for (int k = 0; k < n.min && run.size() + w.size() <= kMaxWordBytes; ++k) {
    run += w;
  }
  if (n.max == n.min && run.size() == w.size() * n.min) return exactly(run);
  Known k;
  k.prefix = run;
  k.suffix = std::move(run);
  return k;
}

// A literal the plan may search for as bytes: case-sensitive, and neither
// LF nor CR, which lines never hold (a line's CR before its LF is dropped).
bool plainLiteral(const Node& n) {
  return !n.fold && n.rune != '\n' && n.rune != '\r' &&
         !(n.rune >= 0xD800 && n.rune <= 0xDFFF);
}

Known concatenation(const Node& n) {
  Known k = exactly("");
  // Runs of single words are gathered first, so that a long literal term
  // is not joined character by character.
  std::string run;
  for (const Node& sub : n.subs) {
    Known s = known(sub);
    if (single(s)) {
      run += s.words[0];
      continue;
    }
    if (!run.empty()) k = join(std::move(k), exactly(std::move(run)));
    run.clear();
    k = join(std::move(k), std::move(s));
  }
  return join(std::move(k), exactly(std::move(run)));
}

Known known(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
      return exactly("");
    case Node::Literal: {
      if (!plainLiteral(n)) return Known{};
      std::string w;
      appendUtf8(w, n.rune);
      return exactly(std::move(w));
    }
    case Node::Group:
      return known(n.subs[0]);
    case Node::Concat:
      return concatenation(n);
    case Node::Alternate: {
      Known k;
      k.exact = true;
      for (const Node& sub : n.subs) {
        Known s = known(sub);
        if (!s.exact) return Known{};
        for (std::string& w : s.words) k.words.push_back(std::move(w));
      }
      return k;
    }
    case Node::Repeat:
      return repeated(n);
    default:
      return Known{};  // classes, ".", anchors: nothing to search for
  }
}

}  // namespace

LiteralPlan planLiterals(const Node& root) {
  LiteralPlan plan;
  Known k = known(root);
  bool noEmptyWord = true;
  for (const std::string& w : k.words) noEmptyWord = noEmptyWord && !w.empty();
  if (k.exact && noEmptyWord) {
    plan.kind = LiteralPlan::Exact;
    plan.words = std::move(k.words);
    return plan;
  }
  k = loose(std::move(k));
  keepLongest(k.best, std::move(k.prefix));
  keepLongest(k.best, std::move(k.suffix));
  if (k.best.size() >= 2) {
    plan.kind = LiteralPlan::Required;
    plan.words.push_back(std::move(k.best));
  }
  return plan;
}

namespace {

// The word a node spells: literals (neither LF, CR nor U+FFFD, which a
// stray byte also reads as), in order, through groups and concatenations;
// false for anything else, and where its letters are not all folded or all
// exact, or a folded one is outside ASCII. *folded: its letters fold.
bool spell(const Node& n, std::string* w, int* folded) {
  switch (n.kind) {
    case Node::Literal: {
      char32_t r = n.rune;
      if (r == '\n' || r == '\r' || r == 0xFFFD) return false;
      if (n.fold) {
        if (r >= 0x80) return false;
        bool letter = (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
        if (letter && *folded == 0) return false;
        if (letter) *folded = 1;
      } else if (r < 0x80 && (r | 0x20) >= 'a' && (r | 0x20) <= 'z') {
        if (*folded == 1) return false;
        *folded = 0;
      }
      appendUtf8(*w, r);
      return true;
    }
    case Node::Group:
      return spell(n.subs[0], w, folded);
    case Node::Concat:
      for (const Node& sub : n.subs) {
        if (!spell(sub, w, folded)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Adds w, of alternative `alt`, and where a folded k or s stands its
// spellings with KELVIN SIGN and LONG S, which fold to them: false past
// *left of them.
bool addSpellings(const std::string& w, size_t from, uint32_t alt,
                  WordList* list, size_t* left) {
  for (size_t i = from; i < w.size(); ++i) {
    const char* other = w[i] == 'k' || w[i] == 'K'   ? "\xe2\x84\xaa"
                        : w[i] == 's' || w[i] == 'S' ? "\xc5\xbf"
                                                     : nullptr;
    if (!other) continue;
    std::string v = w.substr(0, i) + other + w.substr(i + 1);
    if (!addSpellings(v, i + std::strlen(other), alt, list, left)) return false;
  }
  if (*left == 0) return false;
  --*left;
  list->words.push_back(w);
  list->caseless.push_back(true);
  list->alternative.push_back(alt);
  return true;
}

bool fillWordList(const Node& root, WordList* list) {
  const Node* n = &root;
  while (n->kind == Node::Group) n = &n->subs[0];
  std::vector<const Node*> alternatives;
  if (n->kind == Node::Alternate) {
    for (const Node& sub : n->subs) alternatives.push_back(&sub);
  } else {
    alternatives.push_back(n);
  }
  for (const Node* a : alternatives) {
    std::string w;
    int folded = -1;  // not known: no letter yet
    if (!spell(*a, &w, &folded) || w.empty()) return false;
    const uint32_t alt = static_cast<uint32_t>(list->alternatives++);
    if (folded == 1) {
      size_t left = kMaxSpellings;
      if (!addSpellings(w, 0, alt, list, &left)) return false;
    } else {
      list->words.push_back(std::move(w));
      list->caseless.push_back(false);
      list->alternative.push_back(alt);
    }
  }
  return true;
}

}  // namespace

bool wordList(const Node& root, WordList* list) {
  *list = {};
  if (fillWordList(root, list)) return true;
  *list = {};
  return false;
}
