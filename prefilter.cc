// The Hyperscan prefilter. Tested by tests/prefilter_test.cc.
#include "prefilter.h"

#if WEV_HYPERSCAN
#include <hs/hs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "utf8.h"

void Prefilter::FreeScratch::operator()(hs_scratch* s) const {
#if WEV_HYPERSCAN
  hs_free_scratch(s);
#else
  (void)s;
#endif
}

namespace {

// Counted repetitions are unrolled when a database is compiled: past this
// many repeats in all, compiling costs more than a one-file search may wait
// (x.{8}y.{8}z took 30 ms, x.{5}y.{5}z 20 ms, x.{3}y.{3}z 3 ms).
constexpr unsigned kMaxCounts = 6;

bool isAsciiPunct(char32_t c) {
  return c > 0x20 && c < 0x7f && !std::isalnum(static_cast<int>(c));
}

bool isAsciiLetter(char32_t c) {
  return c < 0x80 && std::isalpha(static_cast<int>(c));
}

// Writes the Hyperscan pattern of a tree, refusing whatever both engines
// might read differently. RE2 and Hyperscan (PCRE syntax, without Unicode
// properties) agree on ASCII \d \w \s \b \B, literals, ".", classes of ASCII
// members, groups, alternation and quantifiers. Left out, among others: \S
// (PCRE's \s also holds VT, so \S does not), \A \z \C \p, POSIX classes,
// control characters, and under (?i) anything but literals and "." (the
// case-folding tables may differ); the letters that RE2 folds with a
// non-ASCII one (k with KELVIN SIGN, s with LONG S) are spelled out. A
// prefilter may find more than RE2 does, never less: so one (?i) part makes
// Hyperscan fold the whole pattern, unless a negated class would narrow.
struct Translator {
  std::string out;
  bool caseless = false;
  bool negatedClass = false;
  unsigned counts = 0;  // repeats of counted repetitions so far

  bool node(const Node& n) {
    switch (n.kind) {
      case Node::Empty:
        return true;
      case Node::Literal:
        return literal(n);
      case Node::AnyChar:
        out += '.';
        return true;
      case Node::Class:
        return cls(n);
      case Node::LineStart:
        out += '^';
        return true;
      case Node::LineEnd:
        out += '$';
        return true;
      case Node::WordBoundary:
        out += "\\b";
        return true;
      case Node::NotWordBoundary:
        out += "\\B";
        return true;
      case Node::Group:
        out += n.capture ? "(" : "(?:";
        if (!node(n.subs[0])) return false;
        out += ')';
        return true;
      case Node::Concat:
      case Node::Alternate:
        for (size_t k = 0; k < n.subs.size(); ++k) {
          if (k > 0 && n.kind == Node::Alternate) out += '|';
          if (!node(n.subs[k])) return false;
        }
        return true;
      case Node::Repeat:
        return repeat(n);
      default:
        return false;  // \A \z \C
    }
  }

  bool literal(const Node& n) {
    char32_t r = n.rune;
    if (r < 0x20 || r == 0x7f) return false;
    if (r >= 0x80) {
      if (n.fold) return false;
      appendUtf8(out, r);
      return true;
    }
    if (n.fold && isAsciiLetter(r)) {
      caseless = true;
      if ((r | 0x20) == 'k') {
        out += "(?:k|\\x{212A})";
        return true;
      }
      if ((r | 0x20) == 's') {
        out += "(?:s|\\x{17F})";
        return true;
      }
    }
    if (std::strchr("\\^$.[]|()?*+{}", static_cast<int>(r))) out += '\\';
    out += static_cast<char>(r);
    return true;
  }

  // A class of ASCII members (literals, ranges, escaped punctuation, \d \w
  // \s \D \W), and whole UTF-8 characters as single members.
  bool cls(const Node& n) {
    if (n.fold) return false;
    if (!n.negated && n.items.size() == 1 &&
        n.items[0].kind == ClassItem::Perl && n.items[0].name != "s") {
      return perl(n.items[0]);  // \d outside brackets stays \d
    }
    negatedClass = negatedClass || n.negated;
    out += n.negated ? "[^" : "[";
    for (const ClassItem& it : n.items) {
      if (it.kind == ClassItem::Perl) {
        if (!perl(it)) return false;
        continue;
      }
      // A member or range end left out would drop what RE2 finds: a class
      // is written whole or not at all.
      if (it.kind != ClassItem::Range || !member(it.lo)) return false;
      if (it.hi == it.lo) continue;
      if (it.lo >= 0x80 || it.hi >= 0x80) return false;
      out += '-';
      if (!member(it.hi)) return false;
    }
    out += ']';
    return true;
  }

  bool perl(const ClassItem& it) {
    if (it.name == "S") return false;
    // RE2's \s leaves out VT, which Hyperscan's holds.
    out += it.name == "s" ? "\\t\\n\\f\\r " : "\\" + it.name;
    return true;
  }

  bool member(char32_t c) {
    if (c < 0x20 || c == 0x7f) return false;
    if (isAsciiPunct(c)) out += '\\';
    appendUtf8(out, c);
    return true;
  }

  bool repeat(const Node& n) {
    const Node& sub = n.subs[0];
    // A repeated assertion or empty group reads differently from engine to
    // engine, where it compiles at all.
    if (sub.kind == Node::Empty || sub.kind == Node::LineStart ||
        sub.kind == Node::LineEnd || sub.kind == Node::WordBoundary ||
        sub.kind == Node::NotWordBoundary) {
      return false;
    }
    if (!node(sub)) return false;
    if (!n.counted) {
      out += n.min == 1 ? "+" : n.max == 1 ? "?" : "*";
    } else {
      counts += static_cast<unsigned>(std::max(n.min, n.max));
      if (counts > kMaxCounts) return false;
      out += '{' + std::to_string(n.min);
      if (n.max != n.min) {
        out += ',';
        if (n.max >= 0) out += std::to_string(n.max);
      }
      out += '}';
    }
    if (n.lazy) out += '?';  // the same lines match
    return true;
  }
};

#if WEV_HYPERSCAN

// The databases of the last few patterns, each compiled once and shared by
// every thread; null where Hyperscan refused. A run has one pattern; a
// harness that tries a few terms in turn compiles each once, and one that
// tries many keeps no more than kCached databases.
constexpr size_t kCached = 32;
std::mutex cacheMu;
std::deque<std::pair<std::string, std::shared_ptr<const hs_database>>> cache;

// The database cached under key, compiled by make where it is not yet:
// null where Hyperscan refused.
std::shared_ptr<const hs_database> compileOnce(
    std::string key,
    const std::function<hs_error_t(hs_database_t**, hs_compile_error_t**)>&
        make) {
  std::lock_guard lock(cacheMu);
  for (const auto& [k, db] : cache) {
    if (k == key) return db;
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  std::shared_ptr<const hs_database> shared;
  if (make(&db, &err) == HS_SUCCESS) {
    shared.reset(db, [](const hs_database* d) {
      hs_free_database(const_cast<hs_database*>(d));
    });
  } else {
    hs_free_compile_error(err);
  }
  if (cache.size() == kCached) cache.pop_back();
  cache.emplace_front(std::move(key), shared);
  return shared;
}

bool withScratch(std::shared_ptr<const hs_database> db, Prefilter* p) {
  if (!db) return false;
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db.get(), &scratch) != HS_SUCCESS) return false;
  p->db = std::move(db);
  p->scratch.reset(scratch);
  return true;
}

struct Collect {
  const char* text;
  size_t base;  // the block's offset in the text
  size_t end;   // the block's end
  std::vector<size_t>* hits;
  size_t lineEnd = 0;  // just past the line of the last hit kept
};

// Keeps one hit per line: the byte before the match's end lies in the line
// that holds the match, unless that byte is an LF, which no line's match
// holds: then the match is empty, at the start of the next line.
int onMatch(unsigned, unsigned long long, unsigned long long to, unsigned,
            void* context) {
  auto* c = static_cast<Collect*>(context);
  size_t at = c->base + static_cast<size_t>(to);
  if (to > 0 && c->text[at - 1] != '\n') --at;
  if (at >= c->end) return 0;
  if (!c->hits->empty() && at >= c->hits->back() && at < c->lineEnd) return 0;
  c->hits->push_back(at);
  const void* lf = std::memchr(c->text + at, '\n', c->end - at);
  c->lineEnd = lf ? static_cast<const char*>(lf) - c->text + 1 : c->end;
  return 0;
}

#endif  // WEV_HYPERSCAN

}  // namespace

std::string prefilterPattern(const Node& root, bool* caseless) {
  Translator tr;
  if (!tr.node(root)) return "";
  // Folding the whole pattern would take both cases out of a negated class
  // that RE2 reads case-sensitively: [^a](?i)k finds "Ak".
  if (tr.caseless && tr.negatedClass) return "";
  *caseless = tr.caseless;
  return tr.out;
}

#if WEV_HYPERSCAN

bool makePrefilter(const std::string& pattern, bool caseless, Prefilter* p) {
  if (pattern.empty()) return false;
  unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_MULTILINE | HS_FLAG_UTF8;
  if (caseless) flags |= HS_FLAG_CASELESS;
  return withScratch(
      compileOnce((caseless ? "i" : "-") + pattern,
                  [&](hs_database_t** db, hs_compile_error_t** err) {
                    return hs_compile(pattern.c_str(), flags, HS_MODE_BLOCK,
                                      nullptr, db, err);
                  }),
      p);
}

bool makeWordsPrefilter(const std::vector<std::string>& words,
                        const std::vector<bool>& caseless, Prefilter* p) {
  if (words.empty() || caseless.size() != words.size()) return false;
  // Words hold no LF, so joined by LF they are one key.
  std::string key = "w";
  std::vector<const char*> texts;
  std::vector<size_t> lengths;
  std::vector<unsigned> flags;
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k].empty()) return false;
    key += caseless[k] ? "i" : "-";
    key += words[k];
    key += '\n';
    texts.push_back(words[k].data());
    lengths.push_back(words[k].size());
    flags.push_back(caseless[k] ? HS_FLAG_CASELESS : 0);
  }
  // An id for each: all alike, Hyperscan took 790 ms instead of 24 to
  // compile 3 000 words.
  std::vector<unsigned> ids(words.size());
  for (size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<unsigned>(k);
  return withScratch(
      compileOnce(std::move(key),
                  [&](hs_database_t** db, hs_compile_error_t** err) {
                    return hs_compile_lit_multi(
                        texts.data(), flags.data(), ids.data(), lengths.data(),
                        static_cast<unsigned>(words.size()), HS_MODE_BLOCK,
                        nullptr, db, err);
                  }),
      p);
}

size_t nextCandidate(const Prefilter& p, PrefilterScan& scan,
                     std::string_view text, size_t pos) {
  constexpr size_t kBlock = 1 << 20;
  for (;;) {
    while (scan.next < scan.hits.size()) {
      if (scan.hits[scan.next] >= pos) return scan.hits[scan.next];
      ++scan.next;
    }
    // Blocks end at line ends, so that no line is cut.
    size_t start = std::max(pos, scan.blockEnd);
    if (start >= text.size()) return std::string_view::npos;
    size_t end = text.size();
    if (end - start > kBlock) {
      const void* lf =
          std::memchr(text.data() + start + kBlock, '\n', end - start - kBlock);
      if (lf) end = static_cast<const char*>(lf) - text.data() + 1;
    }
    scan.hits.clear();
    scan.next = 0;
    Collect c{text.data(), start, end, &scan.hits};
    if (hs_scan(p.db.get(), text.data() + start,
                static_cast<unsigned>(end - start), 0, p.scratch.get(), onMatch,
                &c) != HS_SUCCESS) {
      // Should never happen; if it does, every line is a candidate.
      scan.hits.clear();
      return pos;
    }
    // Matches usually come in order of their ends; nothing promises it.
    if (!std::is_sorted(scan.hits.begin(), scan.hits.end())) {
      std::sort(scan.hits.begin(), scan.hits.end());
    }
    scan.blockEnd = end;
  }
}

namespace {

int onWord(unsigned id, unsigned long long, unsigned long long to, unsigned,
           void* context) {
  static_cast<std::vector<WordSpan>*>(context)->push_back(
      {0, static_cast<size_t>(to), id});
  return 0;
}

}  // namespace

bool wordSpans(const Prefilter& p, std::string_view line,
               std::vector<WordSpan>* out) {
  out->clear();
  if (hs_scan(p.db.get(), line.data(), static_cast<unsigned>(line.size()), 0,
              p.scratch.get(), onWord, out) != HS_SUCCESS) {
    return false;
  }
  return true;
}

#else  // without Hyperscan, no term has a prefilter

bool makePrefilter(const std::string&, bool, Prefilter*) { return false; }

bool makeWordsPrefilter(const std::vector<std::string>&,
                        const std::vector<bool>&, Prefilter*) {
  return false;
}

bool wordSpans(const Prefilter&, std::string_view, std::vector<WordSpan>*) {
  return false;
}

size_t nextCandidate(const Prefilter&, PrefilterScan&, std::string_view text,
                     size_t pos) {
  return pos < text.size() ? pos : std::string_view::npos;
}

#endif  // WEV_HYPERSCAN
