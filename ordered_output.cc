// Output of parallel workers, kept in item order.
#include "ordered_output.h"

#include <unistd.h>

#include "parallel.h"
#include "tuning.h"
#include "write_out.h"

namespace {

void put(OrderedOutput& out, std::string_view data) {
  if (out.sink) {
    out.sink(data);
  } else {
    writeOut(data);
  }
}

// Item i (not yet written past), made room for.
OrderedOutput::Item& item(OrderedOutput& out, size_t i) {
  size_t k = i - out.next;
  if (k >= out.items.size()) out.items.resize(k + 1);
  return out.items[k];
}

// Writes, in order, what the candidates from `next` on have ready, moving
// past those that are complete. Called with the lock held and `writing` set;
// the writes themselves happen outside the lock.
void drain(OrderedOutput& out, std::unique_lock<std::mutex>& lock) {
  while (!out.items.empty()) {
    std::vector<std::string> chunks;
    chunks.swap(out.items.front().parked);
    if (!chunks.empty()) {
      lock.unlock();
      size_t written = 0;
      for (const std::string& chunk : chunks) {
        put(out, chunk);
        written += chunk.size();
      }
      chunks.clear();
      lock.lock();
      out.pendingBytes -= written;
      out.turn.notify_all();
      continue;  // more may have arrived meanwhile
    }
    if (!out.items.front().done) break;
    out.items.pop_front();
    ++out.next;
  }
  out.writing = false;
  out.turn.notify_all();
}

}  // namespace

void emit(OrderedOutput& out, size_t i, std::string& data) {
  std::unique_lock lock = lockSpinning(out.mu);
  if (i == out.next && !out.writing) {
    out.writing = true;
    lock.unlock();
    put(out, data);
    lock.lock();
    drain(out, lock);
  } else {
    out.pendingBytes += data.size();
    // A copy of exactly its size: parked output holds no spare capacity.
    item(out, i).parked.emplace_back(data);
    out.turn.wait(lock, [&] {
      return out.pendingBytes <= tuning.parkedBytes || i == out.next;
    });
  }
  data.clear();
}

void finish(OrderedOutput& out, size_t i) {
  std::unique_lock lock = lockSpinning(out.mu);
  item(out, i).done = true;
  // Whoever is writing now will move past i once it sees it done.
  if (i == out.next && !out.writing) {
    out.writing = true;
    drain(out, lock);
  }
}
