// Reads in flight ahead of the walk's threads. Tested by
// tests/read_ahead_test.cc.
#include "file/read_ahead.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file/dir_budget.h"
#include "tuning.h"

namespace file {

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::offer(const std::shared_ptr<OpenDir>& dir,
                      std::string_view name) {
  if (!cold_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  // A hint: where the threads are this far behind, the searching threads
  // will read the file themselves first. Without a thread to take it (none
  // allowed, or none the system gave), it would hold its directory's
  // descriptor for good, and the walk would wait for it.
  if (stopped_ || threads_.empty() || asked_.size() >= tuning.readAheadQueue) {
    return;
  }
  asked_.push_back({dir, std::string(name)});
  wake_.notify_one();
}

void ReadAhead::noteRead(bool waited) {
  // A read that did not wait may be one asked for ahead: only the threads
  // here, which ask before anyone reads, can tell that the tree is warm.
  if (!waited || most_ == 0 || cold_.load(std::memory_order_relaxed)) return;
  hits_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  while (!stopped_ && threads_.size() < most_) {
    Thread& t = threads_.emplace_back();
    if (!t.start([this] { run(); })) {
      threads_.pop_back();
      break;  // what the system gives is enough for a hint
    }
  }
  // With no thread from the system there is nobody to ask.
  cold_.store(!threads_.empty(), std::memory_order_relaxed);
}

void ReadAhead::stop() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    asked_.clear();
    threads.swap(threads_);
    wake_.notify_all();
  }
  for (Thread& t : threads) t.join();
}

void ReadAhead::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || !asked_.empty(); });
    if (stopped_) return;
    Asked a = std::move(asked_.front());
    asked_.pop_front();
    lock.unlock();
    // As the searching thread will open it: no link followed, no wait on a
    // named pipe. Any failure only means no hint.
    int fd = openat(a.dir->fd, a.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      // Its first byte in the page cache: the file is likely there whole.
      char byte;
      iovec v{&byte, 1};
      if (preadv2(fd, &v, 1, 0, RWF_NOWAIT) < 0) {
        hits_.store(0, std::memory_order_relaxed);
        posix_fadvise(fd, 0, tuning.readAheadBytes, POSIX_FADV_WILLNEED);
      } else if (hits_.fetch_add(1, std::memory_order_relaxed) + 1 >=
                 tuning.readAheadWarmReads) {
        // Enough in a row: the rest of the tree is warm.
        cold_.store(false, std::memory_order_relaxed);
      }
      close(fd);
    }
    a = {};  // the directory's descriptor may go back before the next wait
    lock.lock();
  }
}

}  // namespace file
