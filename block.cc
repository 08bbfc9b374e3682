// A block's framing. Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#include "block.h"

#include "report.h"
#include "settings.h"

// Frames one block of output: the name line built here waits in head_, and opened_ keeps text from
// adding it twice.
Block::Block(std::string_view shownName, Sink sink) : sink_(std::move(sink)) {
  appendNameLine(head_, shownName);
}

void Block::text(std::string& t) {
  if (t.empty()) return;
  if (!opened_) t.insert(0, head_);
  opened_ = true;
  sink_(t);
}

std::string Block::takeHead() {
  opened_ = true;
  return head_;
}

void Block::end(std::string& rest, bool reported) {
  // Must come before text, which drops an empty rest and with it the end.
  if (reported || opened_) appendBlockEnd(rest);
  text(rest);
}

void Block::end(bool reported) {
  std::string none;
  end(none, reported);
}

void Block::selected(bool hasMatch) {
  if (hasMatch == inverse) return;
  // A copy, since the sink may change its argument.
  std::string line = head_;
  sink_(line);
}
