// Output of parallel workers, kept in the order of their items.
// Tested by tests/dir_search_test.cc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// Keeps the outputs of parallel workers in item order: the output of item i
/// is written once all before it are complete, and as soon as it is its turn.
/// Output waiting its turn is held in memory up to a bound, past which its
/// workers wait. Items need not be known in advance: only those from the one
/// being written on take room.
struct OrderedOutput {
  OrderedOutput() = default;
  // Where the output goes, in order, one call at a time: standard output
  // unless set.
  std::function<void(std::string_view)> sink;
  std::mutex mu;
  std::condition_variable turn;
  size_t next = 0;       // the item whose output may be written now
  bool writing = false;  // a thread is writing (outside the lock)
  struct Item {
    std::vector<std::string> parked;
    bool done = false;
  };
  std::deque<Item> items;  // items next, next + 1, ...
  size_t pendingBytes = 0;
};

/// Hands over output of item i (data is consumed).
void emit(OrderedOutput& out, size_t i, std::string& data);

/// Marks item i complete; every item is finished exactly once.
void finish(OrderedOutput& out, size_t i);
