// The walk's descriptor budget: the directories it holds open draw on a
// count taken once from the limit, after two for each thread are set aside
// (its file and a temporary file). A directory that finds none free waits:
// the walk first lets go of what it holds for later (directories listed
// ahead, ancestors), and the threads give theirs back as they take the next
// file. Where the system refuses a descriptor the count allows, the wait is
// bounded by a patience. Tested by tests/dir_budget_test.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "file/short_reads.h"

namespace file {

struct DirBudget {
  std::atomic<long> free{0};
  std::atomic<int> waiting{0};     // threads in a wait: only they need a call
  std::atomic<uint64_t> given{0};  // descriptors given back so far
  std::mutex mu;
  std::condition_variable cv;

  bool take() {
    long n = free.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give() {
    free.fetch_add(1);
    given.fetch_add(1);
    if (waiting.load() == 0) return;
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // Until the budget has a descriptor, or a short while: one may also come
  // free outside the budget's count (another process's, where the system's
  // table was full).
  void wait() {
    sleepUntil([&] { return free.load() > 0; });
  }
  // After the system refused a descriptor the budget had: until one is
  // given back or a short while has passed, whatever the budget says.
  void waitAfterRefusal() {
    const uint64_t seen = given.load();
    sleepUntil([&] { return given.load() != seen; });
  }

 private:
  template <typename Done>
  void sleepUntil(Done done) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait_for(lock, std::chrono::milliseconds(10), done);
    --waiting;
  }
};

/// An open directory, closed when its last holder lets go, which gives its
/// descriptor back to the walk's budget it came from.
struct OpenDir {
  OpenDir(int fd, DirBudget* budget)
      : fd(fd), budget(budget), shortReadIsEnd(ShortReadIsEnd(fd)) {}
  ~OpenDir();
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  int fd;
  DirBudget* budget;
  // For its regular files (short_reads.h): asked once a directory.
  bool shortReadIsEnd;
};

/// Directories the cursor itself may need open at once: the one it is in
/// and the one it opens next. Listing ahead leaves these to it.
inline constexpr long kCursorDescriptors = 2;

/// Whether err says the process or the system is out of descriptors.
bool outOfDescriptors(int err);

/// Whether a descriptor the system has refused since `since` has been
/// waited for long enough to give up what it was for.
bool outOfPatience(std::chrono::steady_clock::time_point since);

/// Set where a file or directory could not be had for want of a
/// descriptor: the walk reports it.
extern std::atomic<bool> descriptorLoss;

/// The soft descriptor limit (main has raised it towards the hard one).
size_t descriptorLimit();

/// The descriptors this process has open below limit (those above take no
/// number a new one could have): standard ones, and any inherited.
size_t openDescriptors(size_t limit);

/// The lowest descriptor limit under which `wanted` more descriptors can be
/// had: an open descriptor numbered above the limit now takes a number
/// below a higher one.
size_t limitFor(size_t wanted);

/// How many of `wanted` threads (at least one asked for) the descriptor
/// limit leaves room for, each with kThreadDescriptors beside the cursor's,
/// and in *budget the descriptors then left to the walk. Where not one
/// fits, returns 0 after logging so for dir, with the limit that would do.
size_t threadsThatFit(const std::string& dir, size_t wanted, size_t* budget);

/// Grows the descriptor table now to hold `more` descriptors beside those
/// open, up to the limit: it grows as descriptors are taken, and growing it
/// once threads run waits for every other core (RCU). fd is any open one.
void growDescriptorTable(int fd, size_t more);

/// How an opening that failed for want of a descriptor failed.
enum class Short { No, Budget, System };

/// Opens name in the directory dirFd as a directory, never through a link
/// unless `follow` (the top may be one), with a descriptor from the budget:
/// -1 where it can't, with *why saying whether a descriptor was wanting
/// (errno says what else).
int openDir(DirBudget& budget, int dirFd, std::string_view name, Short* why,
            bool follow = false);

}  // namespace file
