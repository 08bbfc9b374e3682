// The line reader: reads a stream into memory and cuts it into LF-ended lines,
// dropping one trailing CR and stopping at the first line of 64 KiB or more.
// Tested by tests/lines_test.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

constexpr size_t kMaxLineBytes = 65536;

enum class LineEnd {
  Eof,
  TooLong,
  ReadError,
  Stopped,  // onLines asked for no more
};

/// Reusable memory for readStream, so that a worker allocates once, not per
/// file.
struct ReadBuffer {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
  size_t capacity = 0;
  // With probe, a stream's first read takes only what the page cache holds
  // (RWF_NOWAIT) before it waits for the rest, and sets `waited` where it
  // had to (the caller clears it): a cold tree, told apart by the read
  // itself.
  bool probe = false;
  bool waited = false;
  // Set where a file read by offset had its first read made already, as
  // firstReadInto says (file/uring_reader.h): that many bytes at the front
  // of data are the whole file. readStream takes them for its first read
  // and clears it.
  std::optional<size_t> whole;
};

/// What the reader delivered: `text` holds the bytes of every delivered line
/// with its terminator. It stops before an over-long line, and on a read error
/// it ends with whatever was read before the error.
struct StreamText {
  std::string_view text;
  LineEnd end = LineEnd::Eof;
  int error = 0;  // errno, for ReadError
  // No memory was left to read on: what the stream held is lost, not
  // unreadable (the caller decides what that costs the run).
  bool lost = false;
  // Read with kSizeFromReads, where the reads found it no regular file (a
  // named pipe or a device in the listed file's place), or one bigger than
  // tuning.bigFileBytes: nothing was delivered, and the offset is untouched.
  bool notRegular = false;
  bool big = false;
};

/// The size to give readStream for a file listed as regular that was not
/// looked at: its reads go by offset from 0 and say what it is. A first read
/// that comes back short is the whole file; one that fills the window asks
/// for the file's status (only then), and a named pipe refuses such reads.
inline constexpr int64_t kSizeFromReads = -2;

/// Where readStream takes the first read of a file read by offset
/// (kSizeFromReads): the buffer grown as readStream grows it, and *n bytes
/// from the returned start. nullptr where memory gives no such buffer.
char* firstReadInto(ReadBuffer& buf, size_t* n);

/// Told, after each read, that text[0, end) holds only complete lines (at EOF,
/// the unterminated last line too), while the bytes are still in cache.
/// Returns false to stop reading.
using LinesReady = std::function<bool(std::string_view text, size_t end)>;

/// Asked, when the buffer is full, how many bytes at the front of text are
/// no longer needed: a line start no later than the last `end` told. The
/// reader drops them (later texts start with what followed them) and grows
/// the buffer only if that freed less than half of it.
using FrontUnneeded = std::function<size_t(std::string_view text)>;

/// Reads fd to its end, or to the first over-long line or read error, in
/// pieces of at most tuning.readSize. Never reads more than 64 KiB past the
/// start of the line that stops it. `size`, when known (a regular file's size
/// from a recent stat), saves the stat and the final read that would find EOF;
/// a stale size costs nothing but those calls. With `unneeded` (and onLines),
/// the buffer starts at tuning.readWindow at most and holds what the caller
/// still needs, not the whole stream: a small buffer stays in cache, and it
/// needs no fresh pages.
StreamText readStream(int fd, ReadBuffer& buf,
                      const LinesReady* onLines = nullptr, int64_t size = -1,
                      const FrontUnneeded* unneeded = nullptr);

/// Whether a read that brought a stream to `total` bytes, `got` of them out
/// of `asked`, has reached the end of a file of `size` bytes.
inline bool atKnownEnd(int64_t size, size_t total, size_t got, size_t asked) {
  return size >= 0 && total == static_cast<uint64_t>(size) && got < asked;
}

/// Reads up to n bytes from fd as read(2) does, but retrying after EINTR and,
/// for standard input alone, waiting where it is non-blocking and has nothing
/// yet (a pipe that another program set so) instead of failing with EAGAIN.
ssize_t readSome(int fd, char* buf, size_t n);

/// Looks for a line of kMaxLineBytes raw bytes or more in text[*from, n),
/// where *from is a line start. Returns true with *from at that line's start;
/// otherwise false, with *from advanced as far as the lines are known short.
bool findLongLine(const char* text, size_t n, size_t* from);

/// The line that starts at `start`: its bytes without LF and without one
/// trailing CR. `next` receives the start of the following line.
std::string_view lineAt(std::string_view text, size_t start, size_t* next);

/// Start of the line before the one that starts at `start` (start > 0).
size_t prevLineStart(std::string_view text, size_t start);

/// The message for a reader that stopped early: "read NAME: REASON".
std::string streamError(std::string_view name, const StreamText& st);
