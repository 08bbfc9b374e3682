// The bounded queue between the walk's cursor and its threads. Tested by
// tests/file_ring_test.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace file {

/// A bounded ring of items, filled in order by one producer at a time and
/// emptied by any number of threads without a lock (Vyukov's bounded
/// queue): a cell's sequence number says whether it is free for a place or
/// filled for it, so an item costs one compare-and-swap to take. The place
/// an item is taken from is its place in the order it was put in.
template <typename T>
class FileRing {
 public:
  explicit FileRing(size_t cells) : cells_(new Cell[cells]), mask_(cells - 1) {
    for (size_t i = 0; i < cells; ++i) cells_[i].seq.store(i);
  }

  /// The producer's side: one thread at a time (the walk's lock holder).
  bool full() const {
    size_t pos = tail_.load(std::memory_order_relaxed);
    return cells_[pos & mask_].seq.load(std::memory_order_acquire) != pos;
  }
  void push(T&& f) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell& c = cells_[pos & mask_];
    c.file = std::move(f);
    c.seq.store(pos + 1, std::memory_order_release);
    tail_.store(pos + 1, std::memory_order_release);
  }

  /// Takes the first item, handing it to out(T&) before its cell is let go
  /// of (until then, the cell keeps what the item points into); false where
  /// none is filled.
  template <typename Out>
  bool pop(Out&& out, size_t& place) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      size_t seq = c->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1,
                                        std::memory_order_relaxed)) {
          break;
        }
      } else if (diff < 0) {
        return false;  // not filled yet
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    out(c->file);
    c->file = T();
    c->seq.store(pos + mask_ + 1, std::memory_order_release);
    place = pos;
    return true;
  }

  /// Items filled and not yet taken, as far as this thread can tell.
  size_t size() const {
    size_t tail = tail_.load(std::memory_order_acquire);
    size_t head = head_.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }
  size_t capacity() const { return mask_ + 1; }
  /// Every place before this one has been taken and let go of.
  size_t letGoBefore() const {
    size_t tail = tail_.load(std::memory_order_relaxed);
    return tail > mask_ ? tail - mask_ - 1 : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T file;
  };
  std::unique_ptr<Cell[]> cells_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace file
