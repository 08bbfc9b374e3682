// The Hyperscan prefilter. Tested by tests/prefilter_test.cc.
#include "prefilter.h"

#if WEV_HYPERSCAN
#include <hs/hs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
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

bool isAsciiPunct(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::isalnum(c);
}

// Reads the term and writes the Hyperscan pattern, refusing whatever both
// engines might read differently. RE2 and Hyperscan (PCRE syntax, without
// Unicode properties) agree on ASCII \d \w \s \b \B, literals, ".", classes
// of ASCII members, groups, alternation and quantifiers. Left out, among
// others: \S (PCRE's \s also holds VT, so \S does not), \A \z \C \Q \p \x,
// octal and back references, flag and named groups, and under -i anything
// but literals and "." (the case-folding tables may differ); the letters
// that RE2 folds with a non-ASCII one (k with KELVIN SIGN, s with LONG S)
// are spelled out.
struct Translator {
  std::string_view t;
  bool caseless;
  std::string out;
  size_t i = 0;
  int depth = 0;
  bool atom = false;    // a quantifier may follow
  unsigned counts = 0;  // repeats of counted repetitions so far

  bool run() {
    if (t.empty() || std::strchr("?*+{)|", t[0]) != nullptr) return false;
    while (i < t.size()) {
      if (!step()) return false;
    }
    return depth == 0;
  }

  bool step() {
    unsigned char c = static_cast<unsigned char>(t[i]);
    switch (c) {
      case '\\':
        return escape();
      case '[':
        atom = true;
        return bracket();
      case '(':
        if (t.substr(i, 2) == "(?") {
          if (t.substr(i, 3) != "(?:") return false;
          out += "(?:";
          i += 3;
        } else {
          out += '(';
          ++i;
        }
        ++depth;
        atom = false;
        return true;
      case ')':
        if (--depth < 0) return false;
        return copy(1, true);
      case '|':
        return copy(1, false);
      case '^':
      case '$':
        return copy(1, false);
      case '.':
        return copy(1, true);
      case '*':
      case '+':
      case '?':
        return quantifier(1);
      case '{':
        return counted();
      default:
        break;
    }
    if (c >= 0x80) {
      size_t len = utf8SeqLen(
          reinterpret_cast<const unsigned char*>(t.data()) + i, t.size() - i);
      if (len == 0 || caseless) return false;
      return copy(len, true);
    }
    if (c < 0x20 || c == 0x7f) return false;
    if (caseless && (c == 'k' || c == 'K')) return spell("(?:k|\\x{212A})");
    if (caseless && (c == 's' || c == 'S')) return spell("(?:s|\\x{17F})");
    return copy(1, true);
  }

  bool copy(size_t len, bool isAtom) {
    out.append(t.substr(i, len));
    i += len;
    atom = isAtom;
    return true;
  }

  bool spell(const char* s) {
    out += s;
    ++i;
    atom = true;
    return true;
  }

  bool escape() {
    if (i + 1 >= t.size()) return false;
    unsigned char e = static_cast<unsigned char>(t[i + 1]);
    if (e == 'b' || e == 'B') return copy(2, false);
    // RE2's \s leaves out VT, which Hyperscan's holds.
    if (e == 's') {
      ++i;
      return !caseless && spell("[\\t\\n\\f\\r ]");
    }
    if (e != 0 && std::strchr("dwDW", e) != nullptr) {
      return !caseless && copy(2, true);
    }
    if (isAsciiPunct(e)) return copy(2, true);
    return false;
  }

  bool quantifier(size_t len) {
    if (!atom) return false;
    out.append(t.substr(i, len));
    i += len;
    if (i < t.size() && t[i] == '?') {
      out += '?';  // lazy: the same lines match
      ++i;
    }
    atom = false;
    return true;
  }

  // {n}, {n,} or {n,m} with small counts; any other brace is refused, since
  // the engines differ on which braces are literal.
  bool counted() {
    size_t j = i + 1;
    unsigned n[2] = {0, 0};
    size_t digits[2] = {0, 0};
    int part = 0;
    for (; j < t.size() && t[j] != '}'; ++j) {
      if (t[j] == ',' && part == 0) {
        part = 1;
      } else if (std::isdigit(static_cast<unsigned char>(t[j])) &&
                 digits[part] < 4) {
        n[part] = n[part] * 10 + static_cast<unsigned>(t[j] - '0');
        ++digits[part];
      } else {
        return false;
      }
    }
    if (j >= t.size() || digits[0] == 0) return false;
    counts += std::max(n[0], n[1]);
    if (counts > kMaxCounts) return false;
    return quantifier(j + 1 - i);
  }

  // A class of ASCII members (literals, ranges, escaped punctuation, \d \w
  // \s \D \W), and without -i whole UTF-8 characters as single members.
  bool bracket() {
    if (caseless) return false;
    size_t j = i + 1;
    if (j < t.size() && t[j] == '^') ++j;
    if (j < t.size() && t[j] == ']') ++j;
    while (j < t.size() && t[j] != ']') {
      unsigned char c = static_cast<unsigned char>(t[j]);
      if (c == '\\') {
        if (j + 1 >= t.size()) return false;
        unsigned char e = static_cast<unsigned char>(t[j + 1]);
        if (e == 0 ||
            (std::strchr("dwsDW", e) == nullptr && !isAsciiPunct(e))) {
          return false;
        }
        j += 2;
      } else if (c == '[') {
        return false;  // [:alpha:] and the like
      } else if (c >= 0x80) {
        size_t len = utf8SeqLen(
            reinterpret_cast<const unsigned char*>(t.data()) + j, t.size() - j);
        if (len == 0) return false;
        if (j + len < t.size() && t[j + len] == '-') return false;  // a range
        j += len;
      } else if (c < 0x20 || c == 0x7f) {
        return false;
      } else if (c == '-' && j + 1 < t.size() &&
                 static_cast<unsigned char>(t[j + 1]) >= 0x80) {
        return false;
      } else {
        ++j;
      }
    }
    if (j >= t.size()) return false;
    // Copied member by member, with \s spelled out as RE2 means it.
    for (size_t k = i; k <= j; ++k) {
      if (t[k] != '\\') {
        out += t[k];
      } else if (t[++k] == 's') {
        out += "\\t\\n\\f\\r ";
      } else {
        out += '\\';
        out += t[k];
      }
    }
    i = j + 1;
    return true;
  }
};

#if WEV_HYPERSCAN

// Databases by pattern, compiled once and shared; null where Hyperscan
// refused.
std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const hs_database>> cache;

std::shared_ptr<const hs_database> compileOnce(const std::string& pattern,
                                               bool caseless) {
  std::string key = (caseless ? "i" : "-") + pattern;
  std::lock_guard lock(cacheMu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_MULTILINE | HS_FLAG_UTF8;
  if (caseless) flags |= HS_FLAG_CASELESS;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  std::shared_ptr<const hs_database> shared;
  if (hs_compile(pattern.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) ==
      HS_SUCCESS) {
    shared.reset(db, [](const hs_database* d) {
      hs_free_database(const_cast<hs_database*>(d));
    });
  } else {
    hs_free_compile_error(err);
  }
  cache[key] = shared;
  return shared;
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

std::string prefilterPattern(std::string_view term, bool caseInsensitive) {
  Translator tr{term, caseInsensitive, "("};
  if (!tr.run()) return "";
  tr.out += ')';
  return tr.out;
}

#if WEV_HYPERSCAN

bool makePrefilter(std::string_view term, bool caseInsensitive, Prefilter* p) {
  std::string pattern = prefilterPattern(term, caseInsensitive);
  if (pattern.empty()) return false;
  std::shared_ptr<const hs_database> db = compileOnce(pattern, caseInsensitive);
  if (!db) return false;
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db.get(), &scratch) != HS_SUCCESS) return false;
  p->db = std::move(db);
  p->scratch.reset(scratch);
  return true;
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

#else  // without Hyperscan, no term has a prefilter

bool makePrefilter(std::string_view, bool, Prefilter*) { return false; }

size_t nextCandidate(const Prefilter&, PrefilterScan&, std::string_view text,
                     size_t pos) {
  return pos < text.size() ? pos : std::string_view::npos;
}

#endif  // WEV_HYPERSCAN
