// The held report. Tested by tests/stream_test.cc.
#include "held_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Keeps a report as one run of bytes split in two: the first inFile bytes lie in a file from
// offset base, and whatever follows lies in memory. hold appends and moves the text to the file
// once memory passes its bound; takeHeld and readHeld join the two parts again, and dropHeld
// empties both. Reads and writes carry explicit offsets, so the descriptor's own position plays no
// part.
HeldReport::~HeldReport() { dropHeld(*this); }

const char* tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? P_tmpdir : dir;
}

int makeTempFile() {
  const char* dir = tempDir();
  // Never linked into the directory, so nothing else can see or open it.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Reached when the O_TMPFILE open fails. mkostemp fills in the X's within path itself, so the
  // unlink below removes the very name it made, while the descriptor keeps the file alive.
  std::string path = std::string(dir) + "/wev-report-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

size_t writeAt(int fd, std::string_view data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done,
                       static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

uint64_t copyFile(int from, int to, uint64_t at, uint64_t size,
                  uint64_t offset) {
  uint64_t done = 0;
  // In the kernel where it can: no pass through our memory.
  while (done < size) {
    loff_t in = static_cast<loff_t>(at + done);
    loff_t out = static_cast<loff_t>(offset + done);
    ssize_t n = copy_file_range(from, &in, to, &out,
                                static_cast<size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // Takes over at done wherever the kernel copy stopped, even at 0, so a refused copy_file_range
  // costs speed and not data.
  std::string piece;
  while (done < size) {
    piece.resize(std::min<uint64_t>(tuning.heldReadSize, size - done));
    if (readSpan(from, at + done, piece.size(), piece.data()) != 0) break;
    size_t n = writeAt(to, piece, offset + done);
    done += n;
    if (n < piece.size()) break;
  }
  return done;
}

uint64_t fileEndAfter(const HeldReport& r, size_t size) {
  if (r.noFile) return 0;
  if (r.fd >= 0) return r.memory.empty() ? r.base + r.inFile + size : 0;
  // The same strict test as in hold: with a bound of 100 and 60 bytes held, 40 more stay in
  // memory, while 41 more give an end of 101 past the file's start.
  if (r.memory.size() + size <= r.memoryBound) return 0;
  return (r.givenFile >= 0 ? r.givenAt : 0) + r.memory.size() + size;
}

void hold(HeldReport& r, std::string_view data) {
  // Once memory holds text that follows the file's part, later data must go there too, or the
  // order would break.
  if (r.memory.empty() && r.fd >= 0 && !r.noFile) {
    size_t done = writeAt(r.fd, data, r.base + r.inFile);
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
    r.fd = r.givenFile >= 0 ? r.givenFile : makeTempFile();
    r.base = r.givenFile >= 0 ? r.givenAt : 0;
    if (r.fd < 0) {
      r.noFile = true;
      return;
    }
    std::string moved;
    // Memory has to be empty before the nested call, so that it takes the file branch above; what
    // the file cannot take returns to memory.
    moved.swap(r.memory);
    hold(r, moved);
  }
}

int takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece) {
  if (int err = readPieces(r.fd, r.base, r.base + r.inFile, piece)) return err;
  if (!r.memory.empty()) piece(r.memory);
  return 0;
}

int readHeld(HeldReport& r, uint64_t offset, size_t length, char* to) {
  // With inFile 100, offset 90 and length 30, 10 bytes come from the file and 20 from the start of
  // memory. The caller keeps offset + length within what is held.
  if (offset < r.inFile) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(length, r.inFile - offset));
    if (int err = readSpan(r.fd, r.base + offset, want, to)) return err;
    offset += want;
    to += want;
    length -= want;
  }
  if (length > 0) {
    std::memcpy(to, r.memory.data() + (offset - r.inFile), length);
  }
  return 0;
}

void dropHeld(HeldReport& r) {
  if (r.fd >= 0 && r.fd != r.givenFile) close(r.fd);
  r.fd = -1;
  r.base = 0;
  r.inFile = 0;
  r.memory.clear();
}

int readPieces(int fd, uint64_t from, uint64_t to,
               const std::function<void(std::string&)>& piece) {
  std::string part;
  while (from < to) {
    part.resize(std::min<uint64_t>(tuning.heldReadSize, to - from));
    if (int err = readSpan(fd, from, part.size(), part.data())) return err;
    // Advanced before the call, since piece may change part's size.
    from += part.size();
    piece(part);
  }
  return 0;
}

int readSpan(int fd, uint64_t offset, size_t length, char* to) {
  while (length > 0) {
    ssize_t n = pread(fd, to, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // our own file came back short
    offset += static_cast<uint64_t>(n);
    to += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}
