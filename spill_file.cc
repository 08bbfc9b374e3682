// The storage of output that waits its turn past memory. Tested by
// tests/spill_file_test.cc, tests/ordered_output_test.cc and
// tests/spill_pages_test.sh.
#include "spill_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "held_report.h"
#include "write_out.h"

bool emptySpill(SpillFile& s) {
  if (s.owned || s.pending > 0 || s.fd < 0) return false;
  close(s.fd);
  s.fd = -1;
  s.end = 0;
  return true;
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
