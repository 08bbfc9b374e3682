// Output of parallel workers, kept in item order.
#include "ordered_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "parallel.h"
#include "tuning.h"
#include "write_out.h"

OrderedOutput::~OrderedOutput() {
  for (Spill& s : spills) {
    if (s.fd >= 0) close(s.fd);
  }
}

namespace {

using Lock = std::unique_lock<std::mutex>;
using Spill = SpillFile;

void put(OrderedOutput& out, std::string_view data) {
  if (out.writeTo) {
    out.writeTo(data);
  } else {
    writeOut(data);
  }
}

// Item i (not yet written past), made room for.
OrderedOutput::Item& itemAt(OrderedOutput& out, size_t i) {
  size_t k = i - out.next;
  if (k >= out.items.size()) out.items.resize(k + 1);
  return out.items[k];
}

// It is item i's turn, nobody is writing and no gate holds the output: the
// caller may write what waits.
bool mayWrite(const OrderedOutput& out, size_t i) {
  return i == out.next && !out.writing && !out.gated;
}

// Item i's output may go out now, by the caller: it may write, and nothing
// of the item waits ahead of it.
bool writesDirectly(OrderedOutput& out, size_t i) {
  return mayWrite(out, i) && itemAt(out, i).parts.empty();
}

void setEnd(OrderedOutput& out, Spill* s, uint64_t end) {
  out.spillBytes = out.spillBytes - s->end + end;
  s->end = end;
}

// A spill no item writes to, all of it written out: its space goes back
// (its file closed, spill_file.h) once it holds spillRetireBytes, or once it
// was retired; a smaller one is written on, or each few bytes waiting would
// cost a new file.
void giveBack(OrderedOutput& out, Spill* s) {
  if (s->end < tuning.spillRetireBytes && !s->retired) return;
  const uint64_t end = s->end;
  if (!emptySpill(*s)) return;
  out.spillBytes -= end;
  if (s->retired) {
    s->retired = false;
    --out.retiredSpills;
    // Last to be taken: one being filled fills first.
    out.freeSpills.insert(out.freeSpills.begin(), s);
  }
}

uint64_t waitingNow(const OrderedOutput& out) {
  return out.pendingBytes + out.spillBytes;
}

// Wakes the workers waiting for room where that may let one go on.
void wakeForRoom(OrderedOutput& out) {
  if (out.roomWaiters == 0) return;
  uint64_t held = waitingNow(out);
  bool itsTurnWaits = !out.items.empty() && out.items.front().waitsForRoom &&
                      !out.writing && !out.gated;
  if (held <= tuning.waitingBytes / 4 * 3 || itsTurnWaits) {
    out.roomMade.notify_all();
  }
}

// Writes, in order, what the items from `next` on have ready, moving past
// those that are complete. Called with the lock held and `writing` set; the
// writes themselves happen outside the lock.
void drain(OrderedOutput& out, Lock& lock) {
  for (;;) {
    // Items finished without the lock have no place in `items`.
    if (out.items.empty()) out.items.emplace_back();
    std::vector<OrderedOutput::Part> parts;
    parts.swap(out.items.front().parts);
    if (!parts.empty()) {
      lock.unlock();
      size_t written = 0;
      for (const OrderedOutput::Part& p : parts) {
        if (!p.spill) {
          put(out, p.text);
          written += p.text.size();
        } else {
          copyOut(p.spill->fd, p.from, p.to, out.writeTo);
        }
      }
      lock.lock();
      for (const OrderedOutput::Part& p : parts) {
        if (!p.spill) continue;
        p.spill->pending -= p.to - p.from;
        out.spillPending -= p.to - p.from;
        giveBack(out, p.spill);
      }
      out.pendingBytes -= written;
      out.turn.notify_all();
      wakeForRoom(out);
      continue;  // more may have arrived meanwhile
    }
    std::atomic<uint8_t>& ring = out.doneRing[out.next & out.ringMask];
    // seq_cst, as in ~ItemOutput: either it sees the mark, or that sees next
    // reach its item and drains itself.
    if (!out.items.front().done && !ring.load()) break;
    out.items.pop_front();
    ring.store(0);
    out.nextShared.store(++out.next);
  }
  out.writing = false;
  out.turn.notify_all();
  wakeForRoom(out);
}

// Writes what is ready where item i may write.
void drainIfMayWrite(OrderedOutput& out, Lock& lock, size_t i) {
  if (mayWrite(out, i)) {
    out.writing = true;
    out.begun = true;
    drain(out, lock);
  }
}

// Waits, unless item i may write, while what waits its turn leaves no room
// for size bytes more (an item past the bound alone still goes on once all
// else is out). The item whose turn it is waits only while output is being
// written for it: it must not pile up behind a writer that a slow reader
// holds. A gated output at its bound opens instead.
void waitForRoom(OrderedOutput& out, Lock& lock, size_t i, size_t size) {
  auto room = [&] {
    uint64_t held = waitingNow(out);
    return mayWrite(out, i) || held + size <= tuning.waitingBytes || held == 0;
  };
  if (room()) return;
  if (out.gated) {
    out.gated = false;
    drainIfMayWrite(out, lock, out.next);
  }
  ++out.roomWaiters;
  itemAt(out, i).waitsForRoom = true;
  out.roomMade.wait(lock, room);
  itemAt(out, i).waitsForRoom = false;
  --out.roomWaiters;
}

// The spill item i writes to, taken from those free (made if none is);
// null where none can be had. Space written out of a spill goes back only
// with the whole file, so one that holds spillRetireBytes is retired: taken
// by no item again, and given back once the rest of it is out (at most as
// many retired as are ever written to at once: each holds a descriptor).
Spill* spillOf(OrderedOutput& out, size_t i) {
  OrderedOutput::Item& it = itemAt(out, i);
  while (!it.spill) {
    if (out.freeSpills.empty()) {
      out.freeSpills.push_back(&out.spills.emplace_back());
    }
    Spill* s = out.freeSpills.back();
    out.freeSpills.pop_back();
    if (s->end >= tuning.spillRetireBytes &&
        out.retiredSpills < out.mostOwned) {
      s->retired = true;
      ++out.retiredSpills;
      continue;
    }
    it.spill = s;
    s->owned = true;
    out.mostOwned = std::max(out.mostOwned, ++out.ownedSpills);
  }
  Spill* s = it.spill;
  if (s->fd < 0 && !s->failed) {
    s->fd = makeTempFile();
    s->failed = s->fd < 0;
  }
  return s->failed ? nullptr : s;
}

// Records bytes [from, to) of s as item i's next output, and writes it
// where item i may write.
void addSpilled(OrderedOutput& out, Lock& lock, size_t i, Spill* s,
                uint64_t from, uint64_t to) {
  if (to == from || i >= out.cutAt) return;
  setEnd(out, s, std::max(s->end, to));
  s->pending += to - from;
  out.spillPending += to - from;
  std::vector<OrderedOutput::Part>& parts = itemAt(out, i).parts;
  if (!parts.empty() && parts.back().spill == s && parts.back().to == from) {
    parts.back().to = to;
  } else {
    parts.push_back({{}, s, from, to});
  }
  drainIfMayWrite(out, lock, i);
}

// Puts data into item i's spill as its next output. What could not be
// written (no file, a full disk) stays in data.
void spillText(OrderedOutput& out, Lock& lock, size_t i, std::string& data) {
  Spill* s = spillOf(out, i);
  if (!s) return;
  // Only item i writes to s now: its end stays where it is meanwhile.
  uint64_t at = s->end;
  lock.unlock();
  size_t done = writeAt(s->fd, data, at);
  lock.lock();
  if (done < data.size()) s->failed = true;
  addSpilled(out, lock, i, s, at, at + done);
  data.erase(0, done);
}

// Parks text in memory as item i's next output. Past the bound its worker
// waits for room or its turn: only where its spill failed.
void park(OrderedOutput& out, Lock& lock, size_t i, std::string&& text) {
  out.pendingBytes += text.size();
  itemAt(out, i).parts.push_back({std::move(text), nullptr, 0, 0});
  // Memory full and no file to go on into: a gated output must write.
  if (out.gated && out.pendingBytes > tuning.parkedBytes) out.gated = false;
  drainIfMayWrite(out, lock, out.next);
  out.turn.wait(lock, [&] {
    return out.pendingBytes <= tuning.parkedBytes || i == out.next;
  });
}

}  // namespace

namespace {

// Marks item i complete, under the lock, and gives back its spill.
void finishLocked(OrderedOutput& o, Lock& lock, size_t i) {
  OrderedOutput::Item& it = itemAt(o, i);
  it.done = true;
  if (Spill* s = std::exchange(it.spill, nullptr)) {
    s->owned = false;
    --o.ownedSpills;
    giveBack(o, s);
    o.freeSpills.push_back(s);
    o.turn.notify_all();
    wakeForRoom(o);
  }
  // Whoever is writing now will move past i once it sees it done.
  drainIfMayWrite(o, lock, i);
}

// emit, finishing the item too where last.
void handOver(ItemOutput& item, std::string& data, bool last) {
  item.touched = true;
  OrderedOutput& out = item.out;
  const size_t i = item.index;
  // Output not its turn is parked as a copy of exactly its size (parked
  // output holds no spare capacity): made before the lock where it is
  // likely, so that the lock is held only to queue it.
  std::string exact;
  if (i != out.nextShared.load(std::memory_order_relaxed)) exact = data;
  Lock lock = lockSpinning(out.mu);
  if (!writesDirectly(out, i)) waitForRoom(out, lock, i, data.size());
  if (i >= out.cutAt) {
    data.clear();
  } else if (writesDirectly(out, i)) {
    out.writing = true;
    out.begun = true;
    lock.unlock();
    put(out, data);
    lock.lock();
    drain(out, lock);
  } else {
    if (out.pendingBytes + data.size() > tuning.parkedBytes) {
      spillText(out, lock, i, data);
    }
    if (!data.empty()) {
      if (exact.size() != data.size()) exact = data;  // none, or spilled part
      park(out, lock, i, std::move(exact));
    }
  }
  data.clear();
  if (last) {
    finishLocked(out, lock, i);
    item.finished = true;
  }
}

}  // namespace

ItemOutput::~ItemOutput() {
  if (finished) return;
  OrderedOutput& o = out;
  const size_t i = index;
  if (!touched && i - o.nextShared.load() <= o.ringMask) {
    // Nothing of it waits: a mark does, unless it is its turn.
    o.doneRing[i & o.ringMask].store(1);
    if (o.nextShared.load() != i) return;
    Lock lock = lockSpinning(o.mu);
    drainIfMayWrite(o, lock, i);
    return;
  }
  Lock lock = lockSpinning(o.mu);
  finishLocked(o, lock, i);
}

void emit(ItemOutput& item, std::string& data) {
  if (!data.empty()) handOver(item, data, false);
}

void emitLast(ItemOutput& item, std::string& data) {
  if (!data.empty()) handOver(item, data, true);
}

int spillFor(ItemOutput& item, uint64_t* at) {
  item.touched = true;
  OrderedOutput& out = item.out;
  Lock lock = lockSpinning(out.mu);
  Spill* s = spillOf(out, item.index);
  if (!s) return -1;  // its worker's one temporary file has failed
  *at = s->end;
  return s->fd;
}

void spillGrows(ItemOutput& item, uint64_t end) {
  OrderedOutput& out = item.out;
  Lock lock = lockSpinning(out.mu);
  // Only this item writes to its spill: what the report puts there is its
  // space.
  Spill* s = itemAt(out, item.index).spill;
  waitForRoom(out, lock, item.index, end > s->end ? end - s->end : 0);
  if (end > s->end) setEnd(out, s, end);
}

void emitHeld(ItemOutput& item, std::string& head, HeldReport& held) {
  item.touched = true;
  OrderedOutput& out = item.out;
  const size_t i = item.index;
  const bool inSpill = held.inFile > 0 && held.fd == held.givenFile;
  Lock lock = lockSpinning(out.mu);
  Spill* s = itemAt(out, i).spill;
  if (inSpill) {
    // The head may go to the spill too: after the report, which is there.
    setEnd(out, s, std::max(s->end, held.base + held.inFile));
  }
  lock.unlock();
  emit(item, head);
  lock.lock();
  uint64_t from = 0;  // of the held file's part, handed on
  if (writesDirectly(out, i)) {
    out.writing = true;
    out.begun = true;
    lock.unlock();
    copyOut(held.fd, held.base, held.base + held.inFile, out.writeTo);
    put(out, held.memory);
    lock.lock();
    drain(out, lock);
    from = held.inFile;
    held.memory.clear();
  } else if (inSpill) {
    addSpilled(out, lock, i, s, held.base, held.base + held.inFile);
    from = held.inFile;
  } else if (held.inFile > 0 && (s = spillOf(out, i))) {
    uint64_t at = s->end;
    lock.unlock();
    from = copyFile(held.fd, s->fd, held.base, held.inFile, at);
    lock.lock();
    if (from < held.inFile) s->failed = true;
    addSpilled(out, lock, i, s, at, at + from);
  }
  lock.unlock();
  // The rest, where no spill could take it: through memory.
  if (int err = readPieces(held.fd, held.base + from, held.base + held.inFile,
                           [&](std::string& piece) { emit(item, piece); })) {
    failedTempRead(err);
  }
  emit(item, held.memory);
  dropHeld(held);
}

bool itsTurn(const ItemOutput& item) {
  return item.out.nextShared.load() == item.index;
}

void waitForTurn(ItemOutput& item) {
  OrderedOutput& out = item.out;
  Lock lock = lockSpinning(out.mu);
  ++out.turnWaiters;
  out.turn.wait(lock, [&] { return out.next == item.index; });
  --out.turnWaiters;
}

uint64_t outputWaiting(ItemOutput& item) {
  Lock lock = lockSpinning(item.out.mu);
  return waitingNow(item.out);
}

void cutAfter(OrderedOutput& out, size_t i) {
  Lock lock = lockSpinning(out.mu);
  if (i >= out.cutAt) return;
  out.cutAt = i;
  // Item i is not finished, so nothing after it is being written.
  for (size_t k = i + 1 > out.next ? i + 1 - out.next : 0; k < out.items.size();
       ++k) {
    for (const OrderedOutput::Part& p : out.items[k].parts) {
      if (!p.spill) {
        out.pendingBytes -= p.text.size();
        continue;
      }
      p.spill->pending -= p.to - p.from;
      out.spillPending -= p.to - p.from;
      giveBack(out, p.spill);
    }
    out.items[k].parts.clear();
  }
  out.turn.notify_all();
  out.roomMade.notify_all();
}

void openGate(OrderedOutput& out) {
  Lock lock = lockSpinning(out.mu);
  out.gated = false;
  drainIfMayWrite(out, lock, out.next);
}
