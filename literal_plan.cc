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

// The word a node spells under (?i): literals of ASCII (neither LF nor CR),
// in order, through groups and concatenations; false for anything else.
bool spellCaseless(const Node& n, std::string* w) {
  switch (n.kind) {
    case Node::Literal:
      if (n.rune >= 0x80 || n.rune == '\n' || n.rune == '\r') return false;
      *w += static_cast<char>(n.rune);
      return true;
    case Node::Group:
      return spellCaseless(n.subs[0], w);
    case Node::Concat:
      for (const Node& sub : n.subs) {
        if (!spellCaseless(sub, w)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Adds w and, where a folded k or s stands, its spellings with KELVIN SIGN
// and LONG S, which fold to them: false past kMaxSpellings of them.
bool addSpellings(const std::string& w, size_t from,
                  std::vector<std::string>* words, size_t* left) {
  for (size_t i = from; i < w.size(); ++i) {
    const char* other = w[i] == 'k' || w[i] == 'K'   ? "\xe2\x84\xaa"
                        : w[i] == 's' || w[i] == 'S' ? "\xc5\xbf"
                                                     : nullptr;
    if (!other) continue;
    std::string v = w.substr(0, i) + other + w.substr(i + 1);
    if (!addSpellings(v, i + std::strlen(other), words, left)) return false;
  }
  if (*left == 0) return false;
  --*left;
  words->push_back(w);
  return true;
}

}  // namespace

bool caselessWords(const Node& root, std::vector<std::string>* words) {
  const Node* n = &root;
  while (n->kind == Node::Group) n = &n->subs[0];
  std::vector<const Node*> alternatives;
  if (n->kind == Node::Alternate) {
    for (const Node& sub : n->subs) alternatives.push_back(&sub);
  } else {
    alternatives.push_back(n);
  }
  words->clear();
  for (const Node* a : alternatives) {
    std::string w;
    if (!spellCaseless(*a, &w) || w.empty()) {
      words->clear();
      return false;
    }
    size_t left = kMaxSpellings;
    if (!addSpellings(w, 0, words, &left)) {
      words->clear();
      return false;
    }
  }
  return true;
}
