// The process set-up main makes for the search it has chosen. Tested through
// tests/e2e_test.cc and tests/fault_test.cc, which run the built binary.
#include "process_setup.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "parallel.h"
#include "settings.h"
#include "tuning.h"
#include "write_out.h"

namespace {

// The soft descriptor limit is only a default: directories listed ahead of
// the search each hold a descriptor, and more of them keep the search fed.
void raiseDescriptorLimit() {
  constexpr rlim_t kWanted = 8192;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return;
  }
  if (lim.rlim_cur < kWanted && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min(kWanted, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Under a limit on address space (ulimit -v, prlimit --as) each allocator
// arena reserves 64 MiB whatever it holds: nine of them took 576 MiB for
// 40 MiB of memory in use. Only there are they fewer, one for each 256 MiB
// of the limit; unlimited, threads keep pools of their own.
void boundArenas() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  int arenas = static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur >> 28, 1, 8));
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace

void tuneProcess(bool directorySearch) {
  boundArenas();
  tuning.lockSpins = usableCores() >= 6 ? 200 : 0;
  // Output to a pipe goes in fewer, larger writes, each waking the reader
  // once: 290 ms against 456 for 254 MB of output into `cat`.
  widenPipe(STDOUT_FILENO);
  if (!directorySearch) return;
  raiseDescriptorLimit();
  // Read buffers of big files come from the allocator's pools up to 4 MiB,
  // and are mappings of their own beyond, given back when freed. Left to
  // itself the allocator raises that bound to the biggest buffer freed so
  // far, and keeps as much again free in each thread's pool: peak memory
  // grew with the number of big files in the tree (27 MiB on 470 000 files
  // against 13 on 31 000; with these bounds 17). Not for the report of
  // every line that does not match: its big reports churn the pools, and
  // memory given back costs them its pages again (10 % slower on 2 cores).
  //
  // A thread's pool grows by changing the protection of its mapping, which
  // holds up every thread that touches a new page meanwhile: on a busy
  // machine, a thread preempted there stops them all. Asking for 4 MiB more
  // each time (address space only: pages are still taken as touched) makes
  // 26 such calls on 31 000 files instead of 79 to 144.
  if (!inverse || fileNameOnly) {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    mallopt(M_TOP_PAD, 4 << 20);
  }
}
