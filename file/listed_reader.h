// Reading a file of the walk: what is read is a regular file when it is
// read, where its end is, and which way its bytes come (a ring's one call,
// or the plain calls). The one owner of what a read of a listed file means.
// Tested by tests/listed_reader_test.cc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lines.h"

namespace file {

struct ListedFile;
class UringReader;

/// A file not to be read: wev's own standard output, when that is a regular
/// file (dev 0 and ino 0 for none).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

/// The bytes of a listed file, for the line reader. Nothing is opened until
/// the first fetch; the file is closed with the reader. A fetch refuses
/// (Skip) what is no regular file by then (a device, a directory, a named
/// pipe, a socket or a link put in its place, or a file that is gone) and
/// `skip`; it refuses (Big) a regular file above tuning.bigFileBytes before
/// reading any of it. The stream ends at a read that returns nothing, or at
/// a short read where the directory's file system ends reads short only at
/// a file's end (short_reads.h).
class ListedReader final : public ByteSource {
 public:
  /// f must outlive the reader; ring (may be null) is tried first.
  ListedReader(const ListedFile& f, UringReader* ring, FileId skip = {});
  ~ListedReader() override;
  ListedReader(const ListedReader&) = delete;
  ListedReader& operator=(const ListedReader&) = delete;

  Fetched fetch(char* to, size_t n) override;
  size_t firstWant() const override;
  int64_t knownSize() const override { return size_; }

  /// After a Big refusal: the open file, never read from, for a reader in
  /// pieces; -1 otherwise.
  int Descriptor() const { return fd_; }
  /// Whether the first read found the file's pages out of the page cache.
  bool Waited() const { return waited_; }

 private:
  Fetched First(char* to, size_t n);
  // Its status says it is a regular file to read (and its size).
  bool IsRegular();

  const ListedFile& f_;
  UringReader* ring_;
  FileId skip_;
  bool shortReadIsEnd_;
  int fd_ = -1;
  bool started_ = false;
  bool waited_ = false;
  uint64_t offset_ = 0;
  int64_t size_ = -1;
};

}  // namespace file
