// The storage of output that waits its turn past memory. Tested by
// tests/ordered_output_test.cc and tests/spill_pages_test.sh.
#include "spill_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "held_report.h"
#include "write_out.h"

bool sendsByReference() {
  static const bool lends = [] {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode);
  }();
  return lends;
}

bool emptySpill(SpillFile& s) {
  if (s.owned || s.pending > 0 || s.end == 0) return false;
  return ftruncate(s.fd, 0) == 0;
}

uint64_t freePagesOutside(SpillFile& s,
                          std::vector<std::pair<uint64_t, uint64_t>>& live) {
  static const auto kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto up = [](uint64_t x) { return (x + kPage - 1) / kPage * kPage; };
  auto down = [](uint64_t x) { return x / kPage * kPage; };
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
             const std::function<void(std::string_view)>& put,
             bool byReference) {
  while (!put && (byReference || !sendsByReference()) && from < to) {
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
