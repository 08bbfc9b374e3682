// The line reader. Tested by tests/lines_test.cc.
#include "lines.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "errors.h"
#include "tuning.h"

namespace {

bool grow(ReadBuffer& buf, size_t want) {
  if (want <= buf.capacity) return true;
  size_t cap = std::max(want, buf.capacity * 2);
  char* p = static_cast<char*>(std::realloc(buf.data.get(), cap));
  if (p == nullptr) return false;
  buf.data.release();
  buf.data.reset(p);
  buf.capacity = cap;
  return true;
}

// The first read's size: the file's size (known, or from fstat) plus one
// byte, so that the read that sees EOF needs no growth.
size_t initialSize(int fd, int64_t size) {
  struct stat st;
  if (size < 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  if (size <= 0) return tuning.firstRead;
  return std::min<size_t>(static_cast<size_t>(size) + 1, tuning.maxSizeHint);
}

}  // namespace

ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = read(fd, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Only standard input is a source to wait for; a file of the tree that
    // would block (/proc/kmsg) is a failed read.
    if (fd != STDIN_FILENO) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool findLongLine(const char* text, size_t n, size_t* from) {
  // Jump a whole window at a time: a window of kMaxLineBytes bytes without an
  // LF is a line that is too long; otherwise its last LF starts a new window.
  while (n - *from >= kMaxLineBytes) {
    const void* lf = memrchr(text + *from, '\n', kMaxLineBytes);
    if (lf == nullptr) return true;
    *from = static_cast<const char*>(lf) - text + 1;
  }
  return false;
}

DescriptorSource::DescriptorSource(int fd, int64_t size)
    : fd_(fd), size_(size) {}

Fetched DescriptorSource::fetch(char* to, size_t n) {
  Fetched f;
  f.bytes = readSome(fd_, to, n);
  if (f.bytes < 0) f.error = errno;
  return f;
}

size_t DescriptorSource::firstWant() const { return initialSize(fd_, size_); }

StreamText readStream(int fd, ReadBuffer& buf, const LinesReady* onLines,
                      int64_t size, const FrontUnneeded* unneeded) {
  DescriptorSource src(fd, size);
  return readStream(src, buf, onLines, unneeded);
}

namespace {

// How much to read next: into what is left of the buffer, growing it only
// when it is full (and then, where the front may be dropped, to hold the
// rest of the file at once).
size_t nextWant(const ByteSource& src, size_t capacity, size_t len,
                uint64_t dropped, bool dropping) {
  size_t want = capacity > len ? 1 : std::max(tuning.firstRead, len);
  const int64_t size = src.knownSize();
  if (want > 1 && dropping && size >= 0 &&
      dropped + len < static_cast<uint64_t>(size)) {
    uint64_t rest = static_cast<uint64_t>(size) - dropped - len + 1;
    want = std::max(want, static_cast<size_t>(
                              std::min<uint64_t>(rest, tuning.maxSizeHint)));
  }
  return want;
}

}  // namespace

StreamText readStream(ByteSource& src, ReadBuffer& buf,
                      const LinesReady* onLines,
                      const FrontUnneeded* unneeded) {
  StreamText st;
  if (onLines == nullptr) unneeded = nullptr;
  size_t len = 0;
  size_t shortTo = 0;    // every line that starts before this is short enough
  size_t told = 0;       // onLines has seen text[0, told)
  uint64_t dropped = 0;  // bytes dropped from the front
  size_t want = src.firstWant();
  // The part of the buffer in use: a window, while dropping the front keeps
  // the text in it.
  size_t limit = SIZE_MAX;
  if (unneeded != nullptr) limit = tuning.readWindow;
  want = std::min(want, limit);
  auto capacity = [&] { return std::min(buf.capacity, limit); };
  for (;;) {
    if (capacity() - len < want && unneeded != nullptr && told > 0) {
      size_t gone = (*unneeded)(std::string_view(buf.data.get(), len));
      if (gone > 0) {
        std::memmove(buf.data.get(), buf.data.get() + gone, len - gone);
        len -= gone;
        told -= gone;
        shortTo = shortTo > gone ? shortTo - gone : 0;
        dropped += gone;
      }
      // Growing only past half keeps the calls linear in the stream.
      if (capacity() - len >= capacity() / 2) want = 1;
    }
    if (capacity() - len < want) {
      if (!grow(buf, len + want)) {
        // Said in place of its report, as a read error is; but the file
        // was readable, so what it held is lost, not unreadable.
        st.end = LineEnd::ReadError;
        st.error = ENOMEM;
        st.lost = true;
        break;
      }
      limit = std::max(limit, len + want);
    }
    size_t room = std::min(capacity() - len, tuning.readSize);
    Fetched got = src.fetch(buf.data.get() + len, room);
    if (got.refused != Refusal::None) {
      st.refused = got.refused;
      st.end = LineEnd::Stopped;
      len = 0;
      break;
    }
    if (got.bytes < 0) {
      st.end = LineEnd::ReadError;
      st.error = got.error;
      break;
    }
    if (got.bytes == 0) break;
    len += static_cast<size_t>(got.bytes);
    if (findLongLine(buf.data.get(), len, &shortTo)) {
      st.end = LineEnd::TooLong;
      len = shortTo;
      break;
    }
    if (onLines != nullptr) {
      const void* lf = memrchr(buf.data.get() + told, '\n', len - told);
      if (lf != nullptr) {
        told = static_cast<const char*>(lf) - buf.data.get() + 1;
        if (!(*onLines)(std::string_view(buf.data.get(), len), told)) {
          st.end = LineEnd::Stopped;
          break;
        }
      }
    }
    if (got.last) break;
    want = nextWant(src, capacity(), len, dropped, unneeded != nullptr);
  }
  st.text = std::string_view(buf.data.get(), len);
  if (onLines != nullptr && st.end == LineEnd::Eof && told < len) {
    (*onLines)(st.text, len);
  }
  return st;
}

std::string_view lineAt(std::string_view text, size_t start, size_t* next) {
  const char* p = text.data() + start;
  size_t rest = text.size() - start;
  const void* lf = std::memchr(p, '\n', rest);
  size_t len = lf ? static_cast<const char*>(lf) - p : rest;
  *next = lf ? start + len + 1 : text.size();
  if (len > 0 && p[len - 1] == '\r') --len;
  return std::string_view(p, len);
}

size_t prevLineStart(std::string_view text, size_t start) {
  // text[start - 1] is the LF that ends the previous line. Look back a
  // window at a time: one memrchr over all of text would be checked whole by
  // the sanitizers, making windows quadratic there.
  constexpr size_t kWindow = 4096;
  for (size_t end = start - 1; end > 0;) {
    size_t from = end > kWindow ? end - kWindow : 0;
    const void* lf = memrchr(text.data() + from, '\n', end - from);
    if (lf) return static_cast<const char*>(lf) - text.data() + 1;
    end = from;
  }
  return 0;
}

std::string streamError(std::string_view name, const StreamText& st) {
  std::string msg = "read ";
  msg.append(name);
  msg += ": ";
  msg += st.end == LineEnd::TooLong ? "line too long" : errnoText(st.error);
  return msg;
}
