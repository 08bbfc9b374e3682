// The walk's descriptor budget. Tested by tests/dir_budget_test.cc.
#include "file/dir_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "log.h"
#include "tuning.h"

namespace file {

// Divides the process's file descriptors between a directory walk and its threads. threadsThatFit
// sets the limit against what is already open, reserves each thread's share and returns the rest
// as the budget. Each openDir then takes one unit from a DirBudget, which comes back at once on
// failure or through ~OpenDir after the close.
std::atomic<bool> descriptorLoss{false};

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool outOfPatience(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since >=
         std::chrono::seconds(tuning.refusalPatienceSeconds);
}

size_t descriptorLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return 1024;
  }
  return static_cast<size_t>(lim.rlim_cur);
}

// The descriptors this process has open below the limit (those above take
// no number a new one could have): standard ones, and any inherited.
size_t openDescriptors(size_t limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    size_t n = 0;
    while (const struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      // The listing's own descriptor is left out, since closedir frees it.
      n += fd != dirfd(d) && static_cast<size_t>(fd) < limit;
    }
    closedir(d);
    return n;
  }
  size_t n = 0;
  for (int fd = 0; fd < static_cast<int>(std::min<size_t>(limit, 4096)); ++fd) {
    n += fcntl(fd, F_GETFD) >= 0;
  }
  return n;
}

size_t limitFor(size_t wanted) {
  for (size_t limit = wanted;; ++limit) {
    // Recounted at each step, as a higher limit can bring another open descriptor below it. With
    // 0, 1, 2 and 10 open and 8 wanted, limit 11 counts 4 and fails; 12 fits.
    if (openDescriptors(limit) + wanted <= limit) return limit;
  }
}

size_t threadsThatFit(const std::string& dir, size_t wanted, size_t* budget) {
  const size_t limit = descriptorLimit();
  const size_t used = openDescriptors(limit);
  const size_t room = limit > used ? limit - used : 0;
  // The test keeps the unsigned subtraction from wrapping. The cursor's share stays in *budget:
  // with two descriptors a thread, a room of 7 fits 2 threads and leaves 3.
  size_t fit = room > kCursorDescriptors
                   ? (room - kCursorDescriptors) / kThreadDescriptors
                   : 0;
  size_t threads = std::min(std::max<size_t>(wanted, 1), fit);
  if (threads == 0) {
    size_t need = limitFor(kCursorDescriptors + kThreadDescriptors);
    logLine(dir + ": " + errnoText(EMFILE) +
            " (the search needs a descriptor limit of at least " +
            std::to_string(need) + "; it is " + std::to_string(limit) + ")");
    return 0;
  }
  *budget = room - threads * kThreadDescriptors;
  return threads;
}

void growDescriptorTable(int fd, size_t more) {
  const size_t limit = descriptorLimit();
  size_t most = std::min(limit - 1, openDescriptors(limit) + more);
  // F_DUPFD takes the first free number from there: an inherited
  // descriptor that sits on it stays open.
  if (most > 64) {
    int grown = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(most));
    if (grown >= 0) close(grown);
  }
}

int openDir(DirBudget& budget, int dirFd, std::string_view name, Short* why,
            bool follow) {
  *why = Short::No;
  if (!budget.take()) {
    *why = Short::Budget;
    return -1;
  }
  std::string n(name);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = openat(dirFd, n.c_str(), flags);
  if (fd < 0) {
    // Saved because give() may lock and notify, which could change errno before the caller reads
    // it.
    int err = errno;
    budget.give();
    if (outOfDescriptors(err)) *why = Short::System;
    errno = err;
  }
  return fd;
}

OpenDir::~OpenDir() {
  // Closed before the unit is given back, so a thread woken by give() finds the descriptor free.
  close(fd);
  budget->give();
}

}  // namespace file
