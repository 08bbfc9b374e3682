// The storage of output that waits its turn past memory. Tested by
// tests/spill_file_test.cc, tests/ordered_output_test.cc and
// tests/spill_pages_test.sh.
#include "spill_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "held_report.h"
#include "write_out.h"

uint64_t largestFolio() {
  // A page table's page holds a page's worth of pointers: the pages one of
  // its entries maps make the largest page-cache folio (PMD order).
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page * (page / sizeof(void*));
}

bool emptySpill(SpillFile& s) {
  if (s.owned || s.pending > 0 || s.end == 0) return false;
  return ftruncate(s.fd, 0) == 0;
}

uint64_t giveBackOutside(SpillFile& s,
                         std::vector<std::pair<uint64_t, uint64_t>>& live) {
  static const uint64_t kUnit = largestFolio();
  auto up = [](uint64_t x) { return (x + kUnit - 1) / kUnit * kUnit; };
  auto down = [](uint64_t x) { return x / kUnit * kUnit; };
  std::sort(live.begin(), live.end());
  uint64_t freed = 0, from = 0;
  for (const auto& [f, t] : live) {
    uint64_t a = up(from), b = down(f);
    if (b > a) {
      if (fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(a), static_cast<off_t>(b - a)) != 0) {
        s.cannotFree = true;
        return s.freed;
      }
      freed += b - a;  // pages given back before are among them
    }
    from = std::max(from, t);
  }
  return freed;
}

void copyOut(int fd, uint64_t from, uint64_t to,
             const std::function<void(std::string_view)>& put) {
  while (!put && from < to) {
    off_t at = static_cast<off_t>(from);
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 30));
    ssize_t n = sendfile(STDOUT_FILENO, fd, &at, want);
    if (n > 0) {
      from += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) failedTempRead(EIO);  // our own file came back short
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (errno == EPIPE) return;  // as writeOut: quiet
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      failedOutput(errno);
    }
    break;  // not for this output: copy it ourselves
  }
  if (int err = readPieces(fd, from, to, [&](std::string& piece) {
        if (put) {
          put(piece);
        } else {
          writeOut(piece);
        }
      })) {
    failedTempRead(err);
  }
}
