// Running work on a few threads. Tested through tests/dir_search_test.cc,
// tests/file_test.cc and tests/e2e_test.cc.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

/// The number of CPUs this process may run on (its affinity, as taskset or
/// a container sets it), at least 1.
size_t usableCores();

/// A thread the system may refuse (a process limit, no memory): start says
/// so instead of throwing, and nothing runs then.
class Thread {
 public:
  /// Starts fn on a thread of its own; false where none could be had.
  bool start(std::function<void()> fn);
  /// Waits for a started thread to end; nothing for one that never started.
  void join();

 private:
  pthread_t id_{};
  std::unique_ptr<std::function<void()>> fn_;
  bool started_ = false;
};

/// Runs `worker` on `threads` threads at once, or on as many as the system
/// gives (on the calling thread where it gives none), and returns when all
/// are done: workers take their work from what they share. `together`: none
/// starts before all are started (one that faults pages in meanwhile slows
/// the starting of the rest).
void runThreads(size_t threads, const std::function<void()>& worker,
                bool together = false);

/// Takes mu, trying tuning.lockSpins times before sleeping on it: where a
/// lock is held briefly by many threads in turn, being woken costs more than
/// the wait.
std::unique_lock<std::mutex> lockSpinning(std::mutex& mu);
