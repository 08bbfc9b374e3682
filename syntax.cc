// The syntax tree of a search pattern. Tested by tests/syntax_test.cc.
#include "syntax.h"

#include <cstring>

#include "utf8.h"

namespace {

// Deeper nesting than this is left to RE2 alone, so that reading the tree
// back never runs deep.
constexpr int kMaxDepth = 200;

// The flags that change the tree. alternation takes a copy while concat and item work on a
// reference, so a change made inside a group ends with that group. In "(a(?i)b)c" only b gets
// fold.
struct Flags {
  bool fold = false;
  bool multiLine = true;  // as the buffer search, which adds (?m), reads it
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c must have passed isHex. Setting bit 0x20 turns upper case into lower: 'B' becomes 'b', which
// gives 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// strchr also finds the terminating NUL of its string, so without the first test a NUL byte after
// a backslash would pass for a class letter.
bool isPerlClass(char c) { return c != 0 && std::strchr("dsDSwW", c); }

// Follows RE2's parser (re2/parse.cc) construct by construct; anything RE2
// would reject makes the parse fail too.
struct Parser {
  // Only viewed, so the pattern must outlive the parser. The tree need not care: nodes keep runes
  // and copied names.
  std::string_view t;
  // The next unread byte, never past t.size(). A method that succeeds leaves it just after its
  // construct. After a failure it may stand anywhere, since the whole parse is given up; only
  // repetition promises to leave it in place.
  size_t i = 0;
  int depth = 0;

  bool more() const { return i < t.size(); }
  // substr cuts at the end of the pattern, so a remainder shorter than s compares unequal instead
  // of being read past.
  bool at(std::string_view s) const { return t.substr(i, s.size()) == s; }

  // Decodes one UTF-8 character at i and steps over it; a length of 0 fails the parse.
  bool rune(char32_t* r) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data()) + i;
    size_t len = utf8SeqLen(p, t.size() - i);
    if (len == 0) return false;
    // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t v = len == 1 ? p[0] : p[0] & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) v = (v << 6) | (p[k] & 0x3f);
    *r = v;
    i += len;
    return true;
  }

  // Alternatives up to an unmatched ")" or the end. A flag group changes
  // the flags for the rest of the group it stands in, across "|" too.
  bool alternation(Flags flags, Node* out) {
    // The whole pattern is level 1, so 199 nested groups still parse and the 200th fails. The
    // count is not restored on failure, as nothing is parsed after one.
    if (++depth > kMaxDepth) return false;
    Node alt{Node::Alternate};
    for (;;) {
      Node cat;
      if (!concat(flags, &cat)) return false;
      alt.subs.push_back(std::move(cat));
      if (!more() || t[i] != '|') break;
      ++i;
    }
    --depth;
    *out = alt.subs.size() == 1 ? std::move(alt.subs[0]) : std::move(alt);
    return true;
  }

  // Reads items until "|", ")" or the end, which are left for the caller. A repetition is applied
  // afterwards to the last item read, so "ab*" repeats b alone.
  bool concat(Flags& flags, Node* out) {
    std::vector<Node> items;
    bool bare = false;  // the last construct left no node: (?i), \Q\E
    while (more() && t[i] != '|' && t[i] != ')') {
      int min, max;
      if (repetition(&min, &max)) {
        // After a flag group RE2 repeats what came before it, and stacked
        // repetitions are errors or get squashed: not worth following.
        if (items.empty() || bare || items.back().kind == Node::Repeat) {
          return false;
        }
        Node rep{Node::Repeat};
        rep.min = min;
        rep.max = max;
        // i now stands just after the operator, so the byte before it tells "{2}" from "*", "+"
        // and "?".
        rep.counted = t[i - 1] == '}';
        rep.lazy = more() && t[i] == '?';
        if (rep.lazy) ++i;
        // The repeated item moves under the new node, which then takes its place in the list; the
        // order of the items stays as it was.
        rep.subs.push_back(std::move(items.back()));
        items.back() = std::move(rep);
        continue;
      }
      // An item may add no node, one, or several (\Qab\E adds two), so comparing sizes is what
      // reveals a construct that left nothing to repeat.
      size_t had = items.size();
      if (!item(flags, &items)) return false;
      bare = items.size() == had;
    }
    if (items.empty()) {
      *out = Node{Node::Empty};
    } else if (items.size() == 1) {
      *out = std::move(items[0]);
    } else {
      *out = Node{Node::Concat};
      out->subs = std::move(items);
    }
    return true;
  }

  // "*", "+", "?" or a valid "{n}", "{n,}", "{n,m}" at i, consumed. A brace
  // that does not start one is a literal.
  bool repetition(int* min, int* max) {
    // The caller has made sure that t[i] exists. Braces are read through j, and i moves only once
    // the closing "}" is seen, so that "{,5}" can be read again as literals. On failure min and
    // max may be half written and must not be used.
    char c = t[i];
    if (c == '*' || c == '+' || c == '?') {
      *min = c == '+' ? 1 : 0;
      *max = c == '?' ? 1 : -1;
      ++i;
      return true;
    }
    if (c != '{') return false;
    size_t j = i + 1;
    if (!integer(&j, min)) return false;
    *max = *min;
    if (j < t.size() && t[j] == ',') {
      ++j;
      *max = -1;
      if (j < t.size() && t[j] != '}' && !integer(&j, max)) return false;
    }
    if (j >= t.size() || t[j] != '}') return false;
    i = j + 1;
    return true;
  }

  // RE2 takes no leading zeros in counts.
  bool integer(size_t* j, int* n) {
    if (*j >= t.size() || !isDigit(t[*j])) return false;
    if (t[*j] == '0' && *j + 1 < t.size() && isDigit(t[*j + 1])) return false;
    *n = 0;
    for (; *j < t.size() && isDigit(t[*j]); ++*j) {
      // Stops before int can overflow: the largest value let through is 99999999, which one more
      // digit takes to 999999999 at most.
      if (*n >= 100000000) return false;
      *n = *n * 10 + (t[*j] - '0');
    }
    return true;
  }

  // Reads one construct at i and appends its nodes. concat has already dealt with "|", ")" and
  // valid repetitions, so a "{" that arrives here falls to the default case as a literal.
  bool item(Flags& flags, std::vector<Node>* items) {
    switch (t[i]) {
      case '(':
        return group(flags, items);
      case '[': {
        Node cls;
        if (!bracket(flags, &cls)) return false;
        items->push_back(std::move(cls));
        return true;
      }
      case '.':
        ++i;
        items->push_back(Node{Node::AnyChar});
        return true;
      case '^':
        ++i;
        items->push_back(
            Node{flags.multiLine ? Node::LineStart : Node::TextStart});
        return true;
      case '$':
        ++i;
        items->push_back(Node{flags.multiLine ? Node::LineEnd : Node::TextEnd});
        return true;
      case '\\':
        return escapeItem(flags, items);
      default: {
        char32_t r;
        if (!rune(&r)) return false;
        items->push_back(literal(r, flags));
        return true;
      }
    }
  }

  static Node literal(char32_t r, const Flags& flags) {
    Node n{Node::Literal};
    n.rune = r;
    n.fold = flags.fold;
    return n;
  }

  // Flags for the group go into a copy, inner. The enclosing flags change only for the "(?i)"
  // form, which adds no item and so sets bare in concat.
  bool group(Flags& flags, std::vector<Node>* items) {
    Node g{Node::Group};
    Flags inner = flags;
    // Lookbehinds are kept out of the named form. They reach flagChanges instead, which refuses
    // the "<".
    if (at("(?P<") || (at("(?<") && !at("(?<=") && !at("(?<!"))) {
      size_t open = t.find('<', i);
      size_t close = t.find('>', open);
      if (close == std::string_view::npos || close == open + 1) return false;
      for (size_t k = open + 1; k < close; ++k) {
        char c = t[k];
        if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
            c != '_') {
          return false;
        }
      }
      i = close + 1;
      g.capture = true;
    } else if (at("(?")) {
      i += 2;
      bool alone;
      if (!flagChanges(&inner, &alone)) return false;
      if (alone) {
        flags = inner;  // for the rest of the enclosing group
        return true;
      }
    } else {
      ++i;
      g.capture = true;
    }
    Node sub;
    if (!alternation(inner, &sub)) return false;
    // alternation also stops at the end of the pattern, so a group never closed is caught here.
    if (!more() || t[i] != ')') return false;
    ++i;
    g.subs.push_back(std::move(sub));
    items->push_back(std::move(g));
    return true;
  }

  // The flags of "(?flags)" or "(?flags:", after the "(?"; *alone when it
  // was "(?flags)", which opens no group.
  bool flagChanges(Flags* f, bool* alone) {
    // saw is reset by "-", so it tells whether a flag followed the minus: "(?i-)" is refused,
    // while "(?i-m:" sets fold and clears multiLine.
    bool negated = false, saw = false;
    for (; more(); ++i) {
      char c = t[i];
      if (c == ':' || c == ')') {
        if (negated && !saw) return false;
        *alone = c == ')';
        ++i;
        return true;
      }
      if (c == '-') {
        if (negated) return false;
        negated = true;
        saw = false;
        continue;
      }
      if (c == 'i') {
        f->fold = !negated;
      } else if (c == 'm') {
        f->multiLine = !negated;
      } else if (c != 's' && c != 'U') {
        return false;  // s and U change nothing a line's selection shows
      }
      saw = true;
    }
    return false;
  }

  bool escapeItem(const Flags& flags, std::vector<Node>* items) {
    // A backslash that ends the pattern escapes nothing.
    if (i + 1 >= t.size()) return false;
    char e = t[i + 1];
    auto simple = [&](Node::Kind k) {
      i += 2;
      items->push_back(Node{k});
      return true;
    };
    switch (e) {
      case 'b':
        return simple(Node::WordBoundary);
      case 'B':
        return simple(Node::NotWordBoundary);
      case 'A':
        return simple(Node::TextStart);
      case 'z':
        return simple(Node::TextEnd);
      case 'C':
        return simple(Node::AnyByte);
      case 'Q':
        i += 2;
        // Bytes are taken here without going back to concat, so "|", ")" and "*" in quoted text
        // become plain literals. Without a "\E" the quote runs to the end of the pattern.
        while (more() && !at("\\E")) {
          char32_t r;
          if (!rune(&r)) return false;
          items->push_back(literal(r, flags));
        }
        if (more()) i += 2;
        return true;
      default:
        break;
    }
    Node cls{Node::Class};
    cls.fold = flags.fold;
    ClassItem it;
    if (e == 'p' || e == 'P') {
      if (!unicodeItem(&it)) return false;
    } else if (isPerlClass(e)) {
      it = perlItem(e);
      i += 2;
    } else {
      // What remains stands for one character. escape moves i itself and refuses letters it does
      // not know.
      char32_t r;
      if (!escape(&r)) return false;
      items->push_back(literal(r, flags));
      return true;
    }
    cls.items.push_back(std::move(it));
    items->push_back(std::move(cls));
    return true;
  }

  static ClassItem perlItem(char e) {
    ClassItem it;
    it.kind = ClassItem::Perl;
    it.name = std::string(1, e);
    return it;
  }

  // \pL, \p{Greek}, \PL, \p{^Greek} at i.
  bool unicodeItem(ClassItem* it) {
    it->kind = ClassItem::Unicode;
    // Both callers have seen the backslash and the letter, so two bytes can be read here.
    it->negated = t[i + 1] == 'P';
    i += 2;
    size_t start = i;
    char32_t c;
    if (!rune(&c)) return false;
    if (c != '{') {
      it->name = std::string(t.substr(start, i - start));
    } else {
      size_t close = t.find('}', i);
      if (close == std::string_view::npos) return false;
      it->name = std::string(t.substr(i, close - i));
      i = close + 1;
    }
    if (!it->name.empty() && it->name[0] == '^') {
      // Toggled rather than set, because two negations cancel out: \P{^Greek} is the same as
      // \p{Greek}.
      it->negated = !it->negated;
      it->name.erase(0, 1);
    }
    return !it->name.empty();
  }

  // An escaped character at i: octal, hex, C escapes, punctuation.
  bool escape(char32_t* r) {
    if (i + 1 >= t.size()) return false;
    char c = t[i + 1];
    i += 2;
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= '1' && c <= '7') {
      // One digit alone would be a back reference.
      if (!more() || t[i] < '0' || t[i] > '7') return false;
    }
    if (c >= '0' && c <= '7') {
      char32_t code = c - '0';
      // At most two more octal digits: \101 gives 1, 8, then 65, while a fourth digit would be a
      // literal of its own.
      for (int k = 0; k < 2 && more() && t[i] >= '0' && t[i] <= '7'; ++k) {
        code = code * 8 + (t[i++] - '0');
      }
      *r = code;
      return true;
    }
    if (c == 'x') return hexEscape(r);
    static constexpr char kCEscapes[] = "n\nr\rt\ta\af\fv\v";
    for (size_t k = 0; k + 1 < sizeof kCEscapes; k += 2) {
      if (c == kCEscapes[k]) {
        *r = static_cast<unsigned char>(kCEscapes[k + 1]);
        return true;
      }
    }
    // One comparison covers both cases. A letter or digit not handled above is refused, which
    // leaves ASCII punctuation, spaces and control characters to stand for themselves.
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (letter || isDigit(c)) return false;
    *r = static_cast<unsigned char>(c);
    return true;
  }

  // \xHH or \x{H...}, after the "\x".
  bool hexEscape(char32_t* r) {
    if (more() && t[i] == '{') {
      size_t j = i + 1;
      char32_t code = 0;
      for (; j < t.size() && isHex(t[j]); ++j) {
        code = code * 16 + hexValue(t[j]);
        // Checked after each digit, so code cannot overflow however many digits follow.
        if (code > 0x10FFFF) return false;
      }
      // Refuses "\x{}", a brace never closed, and a character that is not a hex digit.
      if (j == i + 1 || j >= t.size() || t[j] != '}') return false;
      i = j + 1;
      *r = code;
      return true;
    }
    if (i + 2 > t.size() || !isHex(t[i]) || !isHex(t[i + 1])) return false;
    *r = hexValue(t[i]) * 16 + hexValue(t[i + 1]);
    i += 2;
    return true;
  }

  bool bracket(const Flags& flags, Node* out) {
    *out = Node{Node::Class};
    out->fold = flags.fold;
    ++i;
    if (more() && t[i] == '^') {
      out->negated = true;
      ++i;
    }
    // A "]" right after the opening is a member.
    for (bool first = true; more() && (t[i] != ']' || first); first = false) {
      ClassItem it;
      // Without a ":]" further on, the "[" is read below as an ordinary member. The search starts
      // after "[:", so the colon of "[:]" cannot serve twice.
      if (t.size() - i > 2 && at("[:")) {
        // RE2 looks for the closing ":]" anywhere further on.
        size_t close = t.find(":]", i + 2);
        if (close != std::string_view::npos) {
          it.kind = ClassItem::Posix;
          it.name = std::string(t.substr(i + 2, close - i - 2));
          if (!it.name.empty() && it.name[0] == '^') {
            it.negated = true;
            it.name.erase(0, 1);
          }
          i = close + 2;
          out->items.push_back(std::move(it));
          continue;
        }
      }
      if (t.size() - i > 2 && (at("\\p") || at("\\P"))) {
        if (!unicodeItem(&it)) return false;
      } else if (t.size() - i >= 2 && t[i] == '\\' && isPerlClass(t[i + 1])) {
        it = perlItem(t[i + 1]);
        i += 2;
      } else {
        if (!classChar(&it.lo)) return false;
        it.hi = it.lo;
        // A "-" just before "]" is no range: "[a-]" holds "a" and "-", the latter read in the next
        // round. Reversed bounds such as "[z-a]" are refused.
        if (t.size() - i >= 2 && t[i] == '-' && t[i + 1] != ']') {
          ++i;
          if (!classChar(&it.hi) || it.hi < it.lo) return false;
        }
      }
      out->items.push_back(std::move(it));
    }
    if (!more()) return false;
    ++i;
    return true;
  }

  // In a bracket \b is no word boundary: it goes to escape, which refuses it as an unknown letter.
  bool classChar(char32_t* r) {
    if (!more()) return false;
    return t[i] == '\\' ? escape(r) : rune(r);
  }
};

}  // namespace

// *root is written as soon as alternation succeeds. For "a)b" it therefore holds the tree of "a"
// although the result is false, so callers must check the result first.
bool parseSyntax(std::string_view pattern, Node* root) {
  Parser p{pattern};
  if (!p.alternation(Flags{}, root)) return false;
  return !p.more();  // an unmatched ")"
}
