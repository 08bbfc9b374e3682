// Reads in flight ahead of the walk's threads on a cold tree: once reading a
// file has had to wait for the disk, the files the cursor passes next are
// opened by threads of their own and their first bytes asked for
// (POSIX_FADV_WILLNEED), so that the disk has many reads at once; once reads
// stop waiting, it asks for nothing more. A warm tree pays one relaxed load
// a file. Tested by tests/read_ahead_test.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.h"
#include "tuning.h"

namespace file {

struct OpenDir;

class ReadAhead {
 public:
  /// Threads started when a read first waits, each holding one descriptor
  /// at a time, taken from the walk's budget of descriptors: none where it
  /// is small, so that they never take what the walk needs.
  explicit ReadAhead(size_t& budget)
      : most_(budget >= 16 * tuning.readAheadThreads ? tuning.readAheadThreads
                                                     : 0) {
    budget -= most_;
  }
  /// The descriptors it may hold at once.
  size_t descriptors() const { return most_; }
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The cursor passed the file `name` of dir: asked for ahead where reads
  /// wait, unless as much is asked for already.
  void offer(const std::shared_ptr<OpenDir>& dir, std::string_view name);
  /// A thread read a file's first bytes; `waited`: they were not in the
  /// page cache.
  void noteRead(bool waited);
  /// Asks for nothing more and waits for its threads.
  void stop();

 private:
  struct Asked {
    std::shared_ptr<OpenDir> dir;
    std::string name;
  };
  void run();

  const size_t most_;
  std::atomic<bool> cold_{false};
  std::atomic<size_t> hits_{0};  // reads in a row that did not wait
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Asked> asked_;
  bool stopped_ = false;
  std::vector<Thread> threads_;
};

}  // namespace file
