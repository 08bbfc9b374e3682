// Output of parallel workers, kept in the order of their items.
// Tested by tests/dir_search_test.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "held_report.h"
#include "spill_file.h"
#include "tuning.h"

/// Keeps the outputs of parallel workers in item order: the output of item i
/// is written once all before it are complete, and as soon as it is its turn.
/// Output waiting its turn is held in memory up to a bound, then in unlinked
/// temporary files, so that workers need not wait for a slow one. Memory and
/// file space together stay within tuning.waitingBytes (file space counts
/// until its file is given back): past it, workers wait for room, so a reader
/// that stalls stalls the search. The item whose turn it is never waits. Items
/// need not be known in advance: only those from the one being written on take
/// room.
struct OrderedOutput {
  OrderedOutput() = default;
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;
  ~OrderedOutput();
  // Where the output goes, in order, one call at a time: standard output
  // unless set.
  std::function<void(std::string_view)> writeTo;

  std::mutex mu;
  std::condition_variable turn;
  // Workers waiting for room sleep here, woken only once a quarter of the
  // bound is free, or when one of them may write: ten workers woken at every
  // write held up the writer they all wait on (1.7 times the time of a
  // search printing 580 MB).
  std::condition_variable roomMade;
  size_t roomWaiters = 0;
  size_t turnWaiters = 0;  // in waitForTurn
  size_t next = 0;         // the item whose output may be written now
  // Items that had no output are finished without the lock: ten workers
  // would take it for every file of a tree, and a holder the system
  // preempts would stop them all. Each is marked in a ring (item i in slot
  // i & ringMask), read against `next` as mirrored in nextShared.
  const size_t ringMask = tuning.doneRing - 1;
  std::unique_ptr<std::atomic<uint8_t>[]> doneRing =
      std::make_unique<std::atomic<uint8_t>[]>(ringMask + 1);
  std::atomic<size_t> nextShared{0};
  bool writing = false;  // a thread is writing (outside the lock)
  // Nothing is written while gated, until openGate or until what waits
  // reaches the bound; begun says whether writing has begun.
  bool gated = false;
  std::atomic<bool> begun{false};
  using Spill = SpillFile;
  // Output waiting its turn: text in memory, or bytes [from, to) of a spill.
  struct Part {
    std::string text;
    Spill* spill = nullptr;
    uint64_t from = 0;
    uint64_t to = 0;
  };
  struct Item {
    // A vector, not a deque: an empty deque takes 600 bytes, and items
    // waiting behind a slow one can be counted in hundreds of thousands.
    std::vector<Part> parts;
    Spill* spill = nullptr;  // the one it writes to, until it is finished
    bool done = false;
    bool waitsForRoom = false;
  };
  std::deque<Item> items;  // items next, next + 1, ...
  // Items from this one on hand over nothing more, and what those after it
  // handed over is dropped: the output ends within it.
  size_t cutAt = SIZE_MAX;
  size_t pendingBytes = 0;    // text parts in memory
  uint64_t spillBytes = 0;    // the space the spills take on disk
  uint64_t spillPending = 0;  // the bytes of them waiting to be written
  // One for each item being worked on at once, at most (as many as there
  // are workers, each in place of the temporary file a worker may hold),
  // and as many again retired, until what waits in them is out.
  std::deque<Spill> spills;
  std::vector<Spill*> freeSpills;
  size_t ownedSpills = 0;    // taken by items in progress
  size_t mostOwned = 0;      // ... at once, so far
  size_t retiredSpills = 0;  // not yet given back
};

/// One item's output: taken when a worker starts item `index`, and finished
/// when it goes out of scope, on every path. An item that handed over no
/// output and took no temporary file is finished without the lock.
struct ItemOutput {
  ItemOutput(OrderedOutput& o, size_t i) : out(o), index(i) {}
  ItemOutput(const ItemOutput&) = delete;
  ItemOutput& operator=(const ItemOutput&) = delete;
  ~ItemOutput();
  OrderedOutput& out;
  const size_t index;
  bool touched = false;   // it handed over output or took a spill
  bool finished = false;  // by emitLast
};

/// Hands over output of the item (data is consumed). Waits while output
/// waiting its turn is at its bound, unless it is the item's turn.
void emit(ItemOutput& item, std::string& data);

/// The same for the item's last output, finishing it under the same lock.
void emitLast(ItemOutput& item, std::string& data);

/// The item's spill, for a held report to go on into from *at: its growth
/// there counts against the bound (spillGrows) and it stays the report's
/// until emitHeld hands it over. -1 where the item can have none.
int spillFor(ItemOutput& item, uint64_t* at);

/// Tells that a held report in the item's spill is about to grow to end:
/// waits, as emit does, while output waiting its turn leaves no room.
void spillGrows(ItemOutput& item, uint64_t end);

/// Hands over head and then a held report as output of the item (both are
/// consumed): the report is written straight from its file when it is the
/// item's turn, else left in place when its file is the item's spill, else
/// copied there by the kernel.
void emitHeld(ItemOutput& item, std::string& head, HeldReport& held);

/// Whether it is the item's turn: all before it are written.
bool itsTurn(const ItemOutput& item);

/// Waits for the item's turn.
void waitForTurn(ItemOutput& item);

/// The bytes of output, in memory and temporary files, waiting their turn.
uint64_t outputWaiting(ItemOutput& item);

/// Ends the output within item i: what i hands over from now on, and all
/// output of the items after it, is dropped, so that what is written stays
/// the output of the items in order, up to what i handed over before.
void cutAfter(OrderedOutput& out, size_t i);

/// Lets a gated output write what waits, and all that follows.
void openGate(OrderedOutput& out);
