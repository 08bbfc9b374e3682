// What a report prints. Tested by tests/search_test.cc, tests/e2e_test.cc and
// tests/dir_search_test.cc.
#include "sink.h"

#include "settings.h"
#include "utf8.h"

namespace {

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

void appendLine(std::string& out, LineSearch& ls, std::string_view line) {
  LineMatches all(ls, line);
  highlight(
      out,
      [&](size_t pos, size_t* ms, size_t* me) { return all.next(pos, ms, me); },
      all.subject(), line, all.origin());
}

}  // namespace

void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line) {
  LineSearch ls{m, false, {}};
  appendLine(out, ls, line);
}

void Sink::highlighted(LineSearch& ls, uint64_t index, std::string_view line) {
  if (index + 1 > last_) last_ = index + 1;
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
  tell();
  if (text.empty() || !flush_) return;
  flush_(text);
  text.clear();
}

void Sink::tell() {
  if (!block_ || (selected_ == 0 && last_ == 0)) return;
  block_->noteLines(selected_, last_);
  selected_ = 0;
  last_ = 0;
}

void Block::noteLines(uint64_t selected, uint64_t last) {
  selected_.fetch_add(selected, std::memory_order_relaxed);
  uint64_t was = last_.load(std::memory_order_relaxed);
  while (was < last && !last_.compare_exchange_weak(was, last)) {
  }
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
    // A stream that ends in an error says so alone, under -l as well:
    // whether some line matches is not known.
    std::string line = r.error;
    out_.text(line);
    return;
  }
  if (!named_ || !fileNameOnly) {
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

void Block::end(const Outcome& r, Sink& last) {
  last.tell();
  end(r, last.text);
}

void Block::end(const Outcome& r, HeldReport* held) {
  std::string none;
  end(r, none, held);
}
