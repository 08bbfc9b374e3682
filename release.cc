// When a held report goes out.
#include "release.h"

#include "settings.h"
#include "write_out.h"

bool shouldLetOut(const ReleaseFacts& f) {
  if (!f.itsTurn) return false;
  return (f.noFile && f.pastMemory) || (f.inFile && f.crowded);
}

Release::Release(Block& block, size_t memoryBound) : block_(block) {
  held_.memoryBound = memoryBound;
}

Release::Release(Block& block, ItemOutput& item, std::string_view name)
    : block_(block), item_(&item), name_(name) {
  held_.memoryBound = tuning.fileHeld;
  if (fileNameOnly) return;  // no report: only whether a line matches
  asking_ = true;
  held_.givenFile = spillFor(item, &held_.givenAt);
  held_.noFile = held_.givenFile < 0;
}

ReleaseFacts Release::facts() {
  ReleaseFacts f;
  f.itsTurn = itsTurn(*item_);
  f.inFile = held_.inFile > 0;
  f.noFile = held_.noFile;
  f.pastMemory = held_.memory.size() > held_.memoryBound;
  // Asked only where it could matter: it takes the output's lock.
  if (f.itsTurn && f.inFile) {
    f.crowded = outputWaiting(*item_) >= tuning.waitingBytes / 2;
  }
  return f;
}

void Release::hold(std::string_view text) {
  if (through_) {
    if (!started_) {
      std::string head = block_.takeHead();
      emitHeld(*item_, head, held_);
      started_ = true;
    }
    std::string t(text);
    emit(*item_, t);
    return;
  }
  if (item_ && held_.givenFile >= 0) {
    // Its growth in the item's spill waits for room as output does.
    if (uint64_t end = fileEndAfter(held_, text.size())) {
      spillGrows(*item_, end);
    }
  }
  ::hold(held_, text);
  // With no file to go on into, a report past memory's part can only wait
  // for its turn, to go out then.
  if (item_ && asking_ && held_.noFile &&
      held_.memory.size() > held_.memoryBound && !itsTurn(*item_)) {
    waitForTurn(*item_);
  }
}

bool Release::wantsRestChecked() {
  if (!asking_ || !shouldLetOut(facts())) return false;
  asking_ = false;
  return true;
}

void Release::betweenChunks(const std::function<bool()>& restIsText) {
  if (wantsRestChecked() && restIsText()) through_ = true;
}

void Release::end(Outcome r) {
  if (started_) {
    // The file changed after it was checked: what is out stands, cut.
    if (r.binary) {
      r.binary = false;
      r.error = "read " + name_ + ": file changed while being read\n";
    }
    if (!r.error.empty()) noteLoss();
  }
  block_.end(r, &held_);
}
