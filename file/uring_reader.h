// Listed files opened and read through a ring of the kernel's (io_uring),
// into a descriptor of the ring's own: many threads that open and close
// files queue on the lock of the process's one descriptor table, and on 15
// cores ten threads spent more time there than reading. Only a whole file
// read in one go is taken this way; anything else is left to the plain
// calls (walk.h, lines.h). Tested by tests/uring_reader_test.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace file {

struct ListedFile;

/// One thread's ring. Open, a check that the file takes reads at an offset
/// (a named pipe does not, and is never read), and one read go to the kernel
/// together; the file stays in the ring's one slot until the next opening
/// replaces it.
class UringReader {
 public:
  ~UringReader();
  UringReader(const UringReader&) = delete;
  UringReader& operator=(const UringReader&) = delete;

  /// Opens f as OpenListedFile does and reads its first n bytes into to,
  /// from the page cache alone: true, with *got bytes, where that is the
  /// whole of a regular file (EndsInsideSector). False where it could not
  /// be opened, is no file that takes reads at an offset, failed to read,
  /// holds n bytes or more or may be something else: nothing of it is known
  /// then, and it is read the plain way. Where the name or the page was
  /// not in the kernel's cache, the ring is left alone for a number of
  /// files that doubles with each such failure up to the next whole read.
  bool ReadFile(const ListedFile& f, char* to, size_t n, size_t* got);

  struct Ring;  // the kernel's, as uring_reader.cc holds it

 private:
  friend class UringReaders;
  explicit UringReader(std::unique_ptr<Ring> ring);
  bool Try(const ListedFile& f, char* to, size_t n, size_t* got,
           bool* notCached);
  std::unique_ptr<Ring> ring_;
  bool broken_ = false;
  size_t skipLeft_ = 0;  // files left to the plain calls
  size_t backoff_ = 0;   // files to leave it for after the next failure
};

/// Rings for up to `count` threads, set up at once (so that a walk started
/// after counts their descriptors as taken), where the kernel gives them
/// and the descriptor limit leaves room for them many times over: none
/// otherwise, and none in a build without liburing.
class UringReaders {
 public:
  explicit UringReaders(size_t count);
  ~UringReaders();
  UringReaders(const UringReaders&) = delete;
  UringReaders& operator=(const UringReaders&) = delete;

  /// A ring for the calling thread alone, from then on; nullptr where none
  /// is left.
  UringReader* Take();
  size_t size() const { return readers_.size(); }

 private:
  std::vector<std::unique_ptr<UringReader>> readers_;
  std::atomic<size_t> next_{0};
};

}  // namespace file
