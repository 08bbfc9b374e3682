// Running work on a few threads.
#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "tuning.h"

// Runs one shared worker function on several threads and joins them all before returning, using
// the calling thread if none could start. Counting cores and taking a lock by spinning are
// separate helpers.
size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool Thread::start(std::function<void()> fn) {
  // On the heap, so the pointer handed to the thread stays valid after start returns; join before
  // this object goes.
  fn_ = std::make_unique<std::function<void()>>(std::move(fn));
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // A stack of our own size, not the process's stack limit: a small limit
  // must not starve the threads, nor a large one take address space.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, tuning.threadStack);
  started_ = pthread_create(&id_, &attr, run, fn_.get()) == 0;
  pthread_attr_destroy(&attr);
  return started_;
}

void Thread::join() {
  if (started_) pthread_join(id_, nullptr);
  started_ = false;
}

void runThreads(size_t threads, const std::function<void()>& worker,
                bool together) {
  std::mutex mu;
  std::condition_variable go;
  bool open = !together;
  auto gated = [&] {
    if (together) {
      std::unique_lock lock(mu);
      go.wait(lock, [&] { return open; });
    }
    worker();
  };
  std::vector<Thread> pool(threads);
  size_t started = 0;
  while (started < threads && pool[started].start(gated)) ++started;
  {
    // Set under mu, or a worker that has just read open as false could miss the notify and sleep
    // forever.
    std::lock_guard lock(mu);
    open = true;
  }
  go.notify_all();
  if (started == 0 && threads > 0) worker();
  // The threads use mu, go and open from this frame, so it must outlive them.
  for (Thread& t : pool) t.join();
}

std::unique_lock<std::mutex> lockSpinning(std::mutex& mu) {
  for (int k = 0; k < tuning.lockSpins; ++k) {
    // try_lock already took mu; adopt_lock only passes on its release.
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}
