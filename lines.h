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
};

/// Why a source gave nothing to read as lines: no regular file where one
/// was listed (skipped silently), or one big enough for the piece engine.
enum class Refusal { None, Skip, Big };

/// What one fetch from a ByteSource gave.
struct Fetched {
  ssize_t bytes = 0;  // read into the caller's memory; 0 at the end; -1 failed
  int error = 0;      // errno, where bytes is -1
  bool last = false;  // known to be the stream's last bytes
  Refusal refused = Refusal::None;  // nothing was read, and nothing will be
};

/// Where the line reader's bytes come from, in order: what a read means
/// (where a stream ends, what it is) is the source's to say.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// The stream's next bytes, up to n of them, into to.
  virtual Fetched fetch(char* to, size_t n) = 0;
  /// How many bytes the first fetch should ask for.
  virtual size_t firstWant() const = 0;
  /// The stream's size where the source has learnt it, else -1: a hint.
  virtual int64_t knownSize() const { return -1; }
};

/// A descriptor read with read(2) until a read returns 0, as readSome reads.
/// `size` (else the status of a regular file) only sizes the first read.
class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int fd, int64_t size = -1);
  Fetched fetch(char* to, size_t n) override;
  size_t firstWant() const override;
  int64_t knownSize() const override { return size_; }

 private:
  int fd_;
  int64_t size_;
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
  // The source refused the stream (end is Stopped): nothing was delivered.
  Refusal refused = Refusal::None;
};

/// Told, after each read, that text[0, end) holds only complete lines (at EOF,
/// the unterminated last line too), while the bytes are still in cache.
/// Returns false to stop reading.
using LinesReady = std::function<bool(std::string_view text, size_t end)>;

/// Asked, when the buffer is full, how many bytes at the front of text are
/// no longer needed: a line start no later than the last `end` told. The
/// reader drops them (later texts start with what followed them) and grows
/// the buffer only if that freed less than half of it.
using FrontUnneeded = std::function<size_t(std::string_view text)>;

/// Reads src to its end, or to the first over-long line or read error, in
/// pieces of at most tuning.readSize. Never reads more than 64 KiB past the
/// start of the line that stops it. With `unneeded` (and onLines), the
/// buffer starts at tuning.readWindow at most and holds what the caller
/// still needs, not the whole stream: a small buffer stays in cache, and it
/// needs no fresh pages.
StreamText readStream(ByteSource& src, ReadBuffer& buf,
                      const LinesReady* onLines = nullptr,
                      const FrontUnneeded* unneeded = nullptr);

/// The same over a descriptor (DescriptorSource): `size`, when known, sizes
/// the first read.
StreamText readStream(int fd, ReadBuffer& buf,
                      const LinesReady* onLines = nullptr, int64_t size = -1,
                      const FrontUnneeded* unneeded = nullptr);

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
