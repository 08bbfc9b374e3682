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

// Raises the soft descriptor limit towards the hard one (tuning.h says why).
void raiseDescriptorLimit() {
  const rlim_t wanted = tuning.descriptorsWanted;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return;
  }
  if (lim.rlim_cur < wanted && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min(wanted, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Fewer allocator arenas under a limit on address space (tuning.h says why).
void boundArenas() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  int arenas = static_cast<int>(
      std::clamp<rlim_t>(lim.rlim_cur / kArenaSpan, 1, kMaxArenas));
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace

void tuneProcess(bool directorySearch) {
  boundArenas();
  tuning.lockSpins = usableCores() >= 6 ? 200 : 0;
  // Output to a pipe goes in fewer, larger writes, each waking the reader
  // once: 290 ms against 456 for 254 MB of output into `cat`.
  widenPipe(STDOUT_FILENO);
  if (!directorySearch) {
    // Standard input's threads grow and trim their pools at every piece
    // (tuning.h says what that costs).
    mallopt(M_TOP_PAD, kTopPad);
    mallopt(M_MMAP_THRESHOLD, kStdinMmapThreshold);
    return;
  }
  raiseDescriptorLimit();
  // The allocator's bounds (tuning.h says why), but for -v reports.
  if (!inverse || fileNameOnly) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_TOP_PAD, kTopPad);
  }
}
