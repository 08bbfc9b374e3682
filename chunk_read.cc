// A seekable stream read in chunks of whole lines. Tested by
// tests/stream_test.cc.
#include "chunk_read.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file/file.h"
#include "finder.h"
#include "line_count.h"

// Cuts after the last LF read and leaves the tail in buf for the caller to put at the front of the
// next one. With chunkBytes 8, "ab\ncd\nefg" gives text "ab\ncd\n" and carry 3. Eof is returned
// for a full chunk too, so only *atEnd, which is never cleared here, tells the stream's end.
LineEnd fillChunk(int fd, char* buf, size_t room, size_t chunkBytes,
                  size_t* carry, std::string_view* text, bool* atEnd,
                  int* err) {
  size_t filled = *carry;
  size_t shortTo = 0;  // lines that start before this are short enough
  for (;;) {
    ssize_t got = readSome(fd, buf + filled, room - filled);
    if (got < 0) {
      *err = errno;
      *text = std::string_view(buf, filled);
      return LineEnd::ReadError;
    }
    // The last line may lack its LF, so everything left is the chunk and nothing is carried.
    if (got == 0) {
      if (findLongLine(buf, filled, &shortTo)) {
        *text = std::string_view(buf, shortTo);
        return LineEnd::TooLong;
      }
      *text = std::string_view(buf, filled);
      *carry = 0;
      *atEnd = true;
      return LineEnd::Eof;
    }
    filled += static_cast<size_t>(got);
    if (findLongLine(buf, filled, &shortTo)) {
      *text = std::string_view(buf, shortTo);
      return LineEnd::TooLong;
    }
    if (filled < chunkBytes) continue;
    const void* lf = memrchr(buf, '\n', filled);
    if (lf == nullptr) continue;  // shorter than a long line: read on
    size_t end = static_cast<const char*>(lf) - buf + 1;
    *text = std::string_view(buf, end);
    *carry = filled - end;
    return LineEnd::Eof;
  }
}

// "a\nb" has one LF and counts 2, "a\n" counts 1, and empty text 0.
uint64_t linesIn(std::string_view text) {
  uint64_t n = countLines(text.data(), text.size());
  return n + (!text.empty() && text.back() != '\n');
}

bool restReadsAsText(int fd, const char* carried, size_t carry, size_t room,
                     off_t* end) {
  // A stream that can't seek, such as a pipe, ends here with false.
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  std::unique_ptr<char[]> buf(new char[room]);
  char* p = buf.get();
  std::memcpy(p, carried, carry);
  size_t have = carry;
  for (;;) {
    ssize_t got = pread(fd, p + have, room - have, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    size_t from = 0;
    if (got == 0) {
      *end = at;
      return !findLongLine(p, have, &from) && file::LinesAreText(p, have);
    }
    at += got;
    have += static_cast<size_t>(got);
    if (findLongLine(p, have, &from)) return false;
    const void* lf = memrchr(p, '\n', have);
    // Only whole lines are checked, since a read may end inside a UTF-8 character; the tail waits
    // for more bytes.
    size_t done = lf ? static_cast<const char*>(lf) - p + 1 : 0;
    if (!file::LinesAreText(p, done)) return false;
    have -= done;
    std::memmove(p, p + done, have);
  }
}

bool changedSinceCheck(int fd, off_t checkedTo, bool atEnd) {
  if (checkedTo < 0) return false;
  off_t at = lseek(fd, 0, SEEK_CUR);
  // With checkedTo 100, offset 120 is a change, but 90 is one only at the end.
  return at > checkedTo || (atEnd && at < checkedTo);
}
