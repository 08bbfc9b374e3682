// What a report prints. Tested by tests/search_test.cc, tests/e2e_test.cc and
// tests/dir_search_test.cc.
#include "sink.h"

#include "settings.h"
#include "utf8.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// The colour templates, split once into the bytes around their argument.
constexpr std::string_view kTermOpen =
    searchTermColor.substr(0, searchTermColor.find("$1"));
constexpr std::string_view kTermClose =
    searchTermColor.substr(searchTermColor.find("$1") + 2);
constexpr std::string_view kNameOpen =
    fileNameColor.substr(0, fileNameColor.find("%s"));
constexpr std::string_view kNameClose =
    fileNameColor.substr(fileNameColor.find("%s") + 2);

// Highlights the matches that next(pos, &ms, &me) finds in subject, each
// search starting where the previous match ended (one character on after an
// empty match). When origin is set, subject is a repaired copy of line and
// origin maps its offsets back to line's.
template <typename Next>
void highlight(std::string& out, const Next& next, std::string_view subject,
               std::string_view line, const uint32_t* origin) {
  auto orig = [&](size_t pos) { return origin ? origin[pos] : pos; };
  size_t pos = 0;
  size_t copied = 0;  // offset in line
  size_t lastEnd = 0;
  bool matched = false;
  size_t ms, me;
  while (pos <= subject.size() && next(pos, &ms, &me)) {
    // An empty match right where the previous match ended is not replaced.
    if (ms != me || !matched || ms != lastEnd) {
      size_t from = orig(ms);
      size_t to = orig(me);
      out.append(line.substr(copied, from - copied));
      out += kTermOpen;
      out.append(line.substr(from, to - from));
      out += kTermClose;
      copied = to;
    }
    matched = true;
    lastEnd = me;
    pos = ms == me ? nextChar(subject, me) : me;
  }
  out.append(line.substr(copied));
}

// A word list's matches, found at once, without RE2.
void appendWords(std::string& out, LineSearch& ls, std::string_view line) {
  size_t k = 0;
  auto next = [&](size_t pos, size_t* ms, size_t* me) {
    while (k < ls.wordMatches.size() && ls.wordMatches[k].start < pos) ++k;
    if (k == ls.wordMatches.size()) return false;
    *ms = ls.wordMatches[k].start;
    *me = ls.wordMatches[k].end;
    return true;
  };
  highlight(out, next, line, line, nullptr);
}

void appendLine(std::string& out, LineSearch& ls, std::string_view line) {
  const Matcher& m = ls.m;
  if (m.wordList && wordListMatches(m, line, ls)) {
    ls.confirmed = {};
    appendWords(out, ls, line);
    return;
  }
  std::string_view subject = line;
  const uint32_t* origin = nullptr;
  if (!m.literal && !ls.textValid && !validUtf8(line)) {
    repair(line, ls.scratch);
    subject = ls.scratch.text;
    origin = ls.scratch.origin.data();
  }
  bool known =
      ls.confirmed.data() == line.data() && ls.confirmed.size() == line.size();
  ls.confirmed = {};
  auto next = [&](size_t pos, size_t* ms, size_t* me) {
    if (known) {
      known = false;
      *ms = ls.first.start;
      *me = ls.first.end;
      return true;
    }
    if (m.literal) return nextOccurrence(m.term, line, pos, ms, me);
    // Every match holds a plan word, and only an empty one fits at the end:
    // where neither can follow, RE2 need not be asked.
    if (pos >= subject.size() && !m.mayMatchEmpty) return false;
    if (!m.finders.empty() &&
        findAny(m.finders, subject.data(), subject.size(), pos) == npos) {
      return false;
    }
    return nextMatch(*m.re, subject, pos, ms, me);
  };
  highlight(out, next, subject, line, origin);
}

}  // namespace

void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line) {
  LineSearch ls{m, false, {}};
  appendLine(out, ls, line);
}

void Sink::highlighted(LineSearch& ls, uint64_t index, std::string_view line) {
  appendPrefix(index + 1, ':');
  appendLine(text, ls, line);
  text += '\n';
  built();
}

void Sink::noteFirst() {
  reported_ = true;
  if (block_) block_->noteReported();
}

void Sink::flush() {
  if (text.empty() || !flush_) return;
  flush_(text);
  text.clear();
}

Block::Block(std::string_view shownName, Out out)
    : named_(true), out_(std::move(out)) {
  head_ += kNameOpen;
  head_.append(shownName);
  head_ += kNameClose;
  head_ += '\n';
}

void Block::text(std::string& t) {
  if (t.empty()) return;
  if (!opened_) t.insert(0, head_);
  opened_ = true;
  out_.text(t);
}

std::string Block::takeHead() {
  opened_ = true;
  return head_;
}

void Block::end(const Outcome& r, std::string& rest, HeldReport* held) {
  if (r.binary) return;
  if (!r.error.empty()) {
    std::string line = r.error;
    out_.text(line);
  } else if (!named_ || !fileNameOnly) {
    if (held && reported() && !opened_) {
      std::string head = takeHead();
      out_.held(head, *held);
    }
    if (reported() || opened_) rest += '\n';
    text(rest);
    return;
  }
  // Under -l: the file is selected where some line matches, or under -v
  // where no line does.
  if (named_ && fileNameOnly && r.hasMatch != inverse) {
    std::string line = head_;
    out_.text(line);
  }
}

void Block::end(const Outcome& r, HeldReport* held) {
  std::string none;
  end(r, none, held);
}
