// A block of output and what goes into it. Tested by tests/search_test.cc,
// tests/e2e_test.cc and tests/dir_search_test.cc.
#include "sink.h"

#include "settings.h"

void Sink::highlighted(LineSearch& ls, uint64_t index, std::string_view line) {
  const size_t from = lines_.spans.size();
  highlightSpans(ls, line, lines_.spans);
  add(Kind::Selected, index + 1, line, true,
      static_cast<uint32_t>(lines_.spans.size() - from));
}

void Sink::settle() {
  if (lines_.empty()) return;
  renderLines(lines_, text);
  lines_.clear();
}

void Sink::noteFirst() {
  reported_ = true;
  if (block_) block_->noteReported();
}

void Sink::flush() {
  settle();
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
    : head_(nameLine(shownName)), named_(true), out_(std::move(out)) {}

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
    if (reported() || opened_) rest += kBlockEnd;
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
  last.settle();
  last.tell();
  end(r, last.text);
}

void Block::end(const Outcome& r, HeldReport* held) {
  std::string none;
  end(r, none, held);
}
