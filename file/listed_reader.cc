// Reading a file of the walk. Tested by tests/listed_reader_test.cc.
#include "file/listed_reader.h"

#include <fcntl.h>

#include <cerrno>

#include "file/dir_budget.h"
#include "file/direct_calls.h"
#include "file/short_reads.h"
#include "file/uring_reader.h"
#include "file/walk.h"
#include "tuning.h"

namespace file {

namespace {

Fetched readAt(int fd, char* to, size_t n, uint64_t at, int flags) {
  Fetched f;
  do {
    f.bytes = flags == 0
                  ? ReadAtOffset(fd, to, n, static_cast<off_t>(at))
                  : ReadWithFlags(fd, to, n, static_cast<off_t>(at), flags);
  } while (f.bytes < 0 && errno == EINTR);
  if (f.bytes < 0) f.error = errno;
  return f;
}

Fetched refuse(Refusal why) {
  Fetched f;
  f.refused = why;
  return f;
}

}  // namespace

ListedReader::ListedReader(const ListedFile& f, UringReader* ring, FileId skip)
    // A file told apart by its status is never read through a ring.
    : f_(f),
      ring_(skip.ino == 0 ? ring : nullptr),
      skip_(skip),
      shortReadIsEnd_(f.dir && f.dir->shortReadIsEnd) {}

ListedReader::~ListedReader() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

size_t ListedReader::firstWant() const { return tuning.readWindow; }

Fetched ListedReader::fetch(char* to, size_t n) {
  if (!started_) {
    started_ = true;
    return First(to, n);
  }
  Fetched f = readAt(fd_, to, n, offset_, 0);
  if (f.bytes < 0) return f;
  offset_ += static_cast<uint64_t>(f.bytes);
  f.last = shortReadIsEnd_ && static_cast<size_t>(f.bytes) < n;
  return f;
}

// The first read comes from the page cache alone: what it gives, and how,
// tells a regular file's whole content without asking for its status
// (EndsInsideSector), and a file out of the cache (the walk then reads
// ahead). Anything else is settled by the status.
Fetched ListedReader::First(char* to, size_t n) {
  size_t ringBytes = 0;
  if (ring_ != nullptr && shortReadIsEnd_ &&
      ring_->ReadFile(f_, to, n, &ringBytes)) {
    Fetched f;
    f.bytes = static_cast<ssize_t>(ringBytes);
    f.last = true;
    offset_ = ringBytes;
    return f;
  }
  fd_ = OpenListedFile(f_);
  if (fd_ < 0) return refuse(Refusal::Skip);
  // At offset 0, leaving the file's own offset to a reader in pieces.
  Fetched f = readAt(fd_, to, n, 0, RWF_NOWAIT);
  // Short and inside a sector: the end of a regular file, if it is one.
  const bool atEnd = f.bytes > 0 && static_cast<size_t>(f.bytes) < n &&
                     EndsInsideSector(static_cast<size_t>(f.bytes)) &&
                     shortReadIsEnd_;
  if (atEnd && skip_.ino == 0) {
    f.last = true;
    offset_ = static_cast<uint64_t>(f.bytes);
    return f;
  }
  // A directory or a named pipe in its place refuses the read itself.
  if (f.error == EISDIR || f.error == ESPIPE) return refuse(Refusal::Skip);
  waited_ = f.error == EAGAIN;
  if (!IsRegular()) return refuse(Refusal::Skip);
  if (size_ > tuning.bigFileBytes) return refuse(Refusal::Big);
  if (f.bytes < 0) {
    // Out of the cache, or a file system that reads nothing from it alone
    // (or fails it): a read that may wait says what the file holds.
    f = readAt(fd_, to, n, 0, 0);
    f.last =
        f.bytes >= 0 && static_cast<size_t>(f.bytes) < n && shortReadIsEnd_;
  } else {
    // A read from the cache that stops at a page's end may have met a page
    // not read yet.
    f.last = atEnd;
  }
  if (f.bytes > 0) offset_ = static_cast<uint64_t>(f.bytes);
  return f;
}

bool ListedReader::IsRegular() {
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (skip_.ino != 0 && st.st_ino == skip_.ino && st.st_dev == skip_.dev) {
    return false;
  }
  size_ = st.st_size;
  return true;
}

}  // namespace file
