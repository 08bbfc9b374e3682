// Output of parallel workers, kept in item order.
#include "ordered_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
using Spill = OrderedOutput::Spill;

// The output and item this thread last handed output for: finishing any
// other item needs no lock.
thread_local const OrderedOutput* touchedOutput = nullptr;
thread_local size_t touchedItem = 0;

void touch(const OrderedOutput& out, size_t i) {
  touchedOutput = &out;
  touchedItem = i;
}

void put(OrderedOutput& out, std::string_view data) {
  if (out.sink) {
    out.sink(data);
  } else {
    writeOut(data);
  }
}

// Writes bytes [from, to) of fd, a temporary file of ours. Standard output
// takes them from the kernel where it can (a pipe, a file, a terminal);
// elsewhere, or for a sink, they are read back in large pieces.
void copyOut(OrderedOutput& out, int fd, uint64_t from, uint64_t to) {
  while (!out.sink && from < to) {
    off_t at = static_cast<off_t>(from);
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 30));
    ssize_t n = sendfile(STDOUT_FILENO, fd, &at, want);
    if (n > 0) {
      from += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) failedOutput(EIO);  // our own file came back short
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (errno == EPIPE) return;  // as writeOut: quiet
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      failedOutput(errno);
    }
    break;  // not for this output: copy it ourselves
  }
  readPieces(fd, from, to, [&](std::string& piece) { put(out, piece); });
}

// Item i (not yet written past), made room for.
OrderedOutput::Item& item(OrderedOutput& out, size_t i) {
  size_t k = i - out.next;
  if (k >= out.items.size()) out.items.resize(k + 1);
  return out.items[k];
}

// Item i may be written now, by the caller.
bool due(OrderedOutput& out, size_t i) {
  return i == out.next && !out.writing && item(out, i).parts.empty();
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
          copyOut(out, p.spill->fd, p.from, p.to);
        }
      }
      lock.lock();
      for (const OrderedOutput::Part& p : parts) {
        if (p.spill) p.spill->pending -= p.to - p.from;
      }
      out.pendingBytes -= written;
      out.turn.notify_all();
      continue;  // more may have arrived meanwhile
    }
    std::atomic<uint8_t>& ring =
        out.doneRing[out.next % OrderedOutput::kDoneRing];
    // seq_cst, as in finish: either it sees the mark, or finish sees next
    // reach its item and drains itself.
    if (!out.items.front().done && !ring.load()) break;
    out.items.pop_front();
    ring.store(0);
    out.nextShared.store(++out.next);
  }
  out.writing = false;
  out.turn.notify_all();
}

// Writes what is ready if item i is the one due and nobody is writing.
void drainIfDue(OrderedOutput& out, Lock& lock, size_t i) {
  if (i == out.next && !out.writing) {
    out.writing = true;
    drain(out, lock);
  }
}

// The spill item i writes to, taken from those free (made if none is);
// null where none can be had.
Spill* spillOf(OrderedOutput& out, size_t i) {
  OrderedOutput::Item& it = item(out, i);
  if (!it.spill) {
    if (out.freeSpills.empty()) {
      out.freeSpills.push_back(&out.spills.emplace_back());
    }
    it.spill = out.freeSpills.back();
    out.freeSpills.pop_back();
    // All of it written out: its room goes back, the file emptied whole.
    // Never punched out piece by piece: a pipe that sendfile fed may still
    // hold the file's own pages, and a page cut into is zeroed in place.
    Spill* taken = it.spill;
    if (taken->pending == 0 && taken->end > 0) {
      if (ftruncate(taken->fd, 0) == 0) taken->end = 0;
    }
  }
  Spill* s = it.spill;
  if (s->fd < 0 && !s->failed) {
    s->fd = makeTempFile();
    s->failed = s->fd < 0;
  }
  return s->failed ? nullptr : s;
}

// Records bytes [from, to) of s as item i's next output, and writes it if
// that is due.
void addSpilled(OrderedOutput& out, Lock& lock, size_t i, Spill* s,
                uint64_t from, uint64_t to) {
  if (to == from) return;
  s->end = std::max(s->end, to);
  s->pending += to - from;
  std::vector<OrderedOutput::Part>& parts = item(out, i).parts;
  if (!parts.empty() && parts.back().spill == s && parts.back().to == from) {
    parts.back().to = to;
  } else {
    parts.push_back({{}, s, from, to});
  }
  drainIfDue(out, lock, i);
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

// Parks data in memory as item i's next output. Past the bound its worker
// waits for room or its turn: only where its spill failed.
void park(OrderedOutput& out, Lock& lock, size_t i, std::string& data) {
  out.pendingBytes += data.size();
  // A copy of exactly its size: parked output holds no spare capacity.
  item(out, i).parts.push_back({std::string(data), nullptr, 0, 0});
  drainIfDue(out, lock, i);
  out.turn.wait(lock, [&] {
    return out.pendingBytes <= tuning.parkedBytes || i == out.next;
  });
}

}  // namespace

void emit(OrderedOutput& out, size_t i, std::string& data) {
  if (data.empty()) return;
  touch(out, i);
  Lock lock = lockSpinning(out.mu);
  if (due(out, i)) {
    out.writing = true;
    lock.unlock();
    put(out, data);
    lock.lock();
    drain(out, lock);
  } else {
    if (out.pendingBytes + data.size() > tuning.parkedBytes) {
      spillText(out, lock, i, data);
    }
    if (!data.empty()) park(out, lock, i, data);
  }
  data.clear();
}

void lendSpill(OrderedOutput& out, size_t i, HeldReport& held) {
  touch(out, i);
  Lock lock = lockSpinning(out.mu);
  if (Spill* s = spillOf(out, i)) {
    held.spare = s->fd;
    held.spareAt = s->end;
  } else {
    held.noFile = true;  // its worker's one temporary file has failed
  }
}

void emitHeld(OrderedOutput& out, size_t i, std::string& head,
              HeldReport& held) {
  touch(out, i);
  const bool inSpill = held.inFile > 0 && held.fd == held.spare;
  Lock lock = lockSpinning(out.mu);
  Spill* s = item(out, i).spill;
  if (inSpill) {
    // The head may go to the spill too: after the report, which is there.
    s->end = std::max(s->end, held.base + held.inFile);
  }
  lock.unlock();
  emit(out, i, head);
  lock.lock();
  uint64_t from = 0;  // of the held file's part, handed on
  if (due(out, i)) {
    out.writing = true;
    lock.unlock();
    copyOut(out, held.fd, held.base, held.base + held.inFile);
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
  readPieces(held.fd, held.base + from, held.base + held.inFile,
             [&](std::string& piece) { emit(out, i, piece); });
  emit(out, i, held.memory);
  dropHeld(held);
}

void finish(OrderedOutput& out, size_t i) {
  if ((touchedOutput != &out || touchedItem != i) &&
      i - out.nextShared.load() < OrderedOutput::kDoneRing) {
    // Nothing of it waits: a mark does, unless it is due.
    out.doneRing[i % OrderedOutput::kDoneRing].store(1);
    if (out.nextShared.load() != i) return;
    Lock lock = lockSpinning(out.mu);
    drainIfDue(out, lock, i);
    return;
  }
  Lock lock = lockSpinning(out.mu);
  OrderedOutput::Item& it = item(out, i);
  it.done = true;
  if (it.spill) out.freeSpills.push_back(it.spill);
  it.spill = nullptr;
  // Whoever is writing now will move past i once it sees it done.
  drainIfDue(out, lock, i);
}
