// Output of parallel workers, kept in item order.
#include "ordered_output.h"

#include <unistd.h>

#include "write_out.h"

namespace {

void put(OrderedOutput& out, std::string_view data) {
  if (out.sink) {
    out.sink(data);
  } else {
    writeOut(data);
  }
}

// Output waiting for its turn beyond this makes its workers wait.
constexpr size_t kMaxPendingBytes = 16 << 20;

// Writes, in order, what the candidates from `next` on have ready, moving
// past those that are complete. Called with the lock held and `writing` set;
// the writes themselves happen outside the lock.
void drain(OrderedOutput& out, std::unique_lock<std::mutex>& lock) {
  while (out.next < out.pending.size()) {
    std::vector<std::string> chunks;
    chunks.swap(out.pending[out.next]);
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
    if (!out.done[out.next]) break;
    ++out.next;
  }
  out.writing = false;
  out.turn.notify_all();
}

}  // namespace

void addItems(OrderedOutput& out, size_t count) {
  std::lock_guard lock(out.mu);
  out.pending.resize(out.pending.size() + count);
  out.done.resize(out.done.size() + count);
}

void emit(OrderedOutput& out, size_t i, std::string& data) {
  std::unique_lock lock(out.mu);
  if (i == out.next && !out.writing) {
    out.writing = true;
    lock.unlock();
    put(out, data);
    lock.lock();
    drain(out, lock);
  } else {
    out.pendingBytes += data.size();
    // A copy of exactly its size: parked output holds no spare capacity.
    out.pending[i].emplace_back(data);
    out.turn.wait(lock, [&] {
      return out.pendingBytes <= kMaxPendingBytes || i == out.next;
    });
  }
  data.clear();
}

void finish(OrderedOutput& out, size_t i) {
  std::unique_lock lock(out.mu);
  out.done[i] = 1;
  // Whoever is writing now will move past i once it sees it done.
  if (i == out.next && !out.writing) {
    out.writing = true;
    drain(out, lock);
  }
}
