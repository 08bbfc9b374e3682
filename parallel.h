// Running work on a few threads. Tested through tests/dir_search_test.cc,
// tests/file_test.cc and tests/e2e_test.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

/// The number of CPUs this process may run on (its affinity, as taskset or
/// a container sets it), at least 1.
size_t usableCores();

/// Runs `worker` on `threads` threads at once and returns when all are done.
void runThreads(size_t threads, const std::function<void()>& worker);

/// Takes mu, trying a while before sleeping on it: where a lock is held
/// briefly by many threads in turn, being woken costs more than the wait
/// (on six cores or more; with fewer it sleeps at once).
std::unique_lock<std::mutex> lockSpinning(std::mutex& mu);
