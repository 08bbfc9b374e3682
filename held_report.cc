// The held report. Tested by tests/stream_test.cc.
#include "held_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "write_out.h"

HeldReport::~HeldReport() {
  if (fd >= 0) close(fd);
}

namespace {

int makeTempFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
  // Never linked into the directory, so nothing else can see or open it.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = std::string(dir) + "/wev-report-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

// Writes what it can of data to fd; returns how much went out.
size_t writeSome(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

void hold(HeldReport& r, std::string_view data) {
  if (r.memory.empty() && r.fd >= 0 && !r.noFile) {
    size_t done = writeSome(r.fd, data);
    r.inFile += done;
    if (done < data.size()) {
      r.noFile = true;  // full or failing: keep the rest here
      r.memory.append(data.substr(done));
    }
    return;
  }
  // Reserved once, so that growing to the bound never doubles past it.
  if (r.memory.capacity() < r.memoryBound && r.fd < 0 && !r.noFile) {
    r.memory.reserve(r.memoryBound + tuning.reportChunk);
  }
  r.memory.append(data);
  if (r.fd < 0 && !r.noFile && r.memory.size() > r.memoryBound) {
    r.fd = makeTempFile();
    if (r.fd < 0) {
      r.noFile = true;
      return;
    }
    std::string moved;
    moved.swap(r.memory);
    hold(r, moved);
  }
}

void takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece) {
  std::string part;
  for (uint64_t at = 0; at < r.inFile;) {
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(tuning.heldReadSize, r.inFile - at));
    part.resize(want);
    readHeld(r, at, want, part.data());
    at += want;
    piece(part);
  }
  if (!r.memory.empty()) piece(r.memory);
}

void writeHeld(HeldReport& r) {
  takeHeld(r, [](std::string& part) { writeOut(part); });
}

void readHeld(HeldReport& r, uint64_t offset, size_t length, char* to) {
  while (length > 0 && offset < r.inFile) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(length, r.inFile - offset));
    ssize_t n = pread(r.fd, to, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Our own file: what it can't give back is lost, and what was handed on
    // before is out; a cut report must not pass for a whole one.
    if (n <= 0) failedOutput(n < 0 ? errno : EIO);
    offset += static_cast<uint64_t>(n);
    to += n;
    length -= static_cast<size_t>(n);
  }
  if (length > 0) {
    std::memcpy(to, r.memory.data() + (offset - r.inFile), length);
  }
}
