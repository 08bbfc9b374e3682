// A report held back until it may be printed: in memory up to a bound, then
// in an unlinked temporary file. Tested by tests/stream_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tuning.h"

/// In memory up to `memoryBound` bytes, then in an unlinked temporary file
/// (in TMPDIR, else the system's temporary directory). If no file can be
/// made or written, the rest stays in memory: nothing is lost.
struct HeldReport {
  size_t memoryBound = tuning.streamHeld;
  std::string memory;  // what follows the file's part
  int fd = -1;         // the temporary file, once there is one
  uint64_t base = 0;   // where the file's part starts in it
  uint64_t inFile = 0;
  bool noFile = false;  // making or writing the file failed
  // A file of the caller's to use from offset givenAt on, instead of a new
  // one, once memory is past its bound; not closed here.
  int givenFile = -1;
  uint64_t givenAt = 0;
  HeldReport() = default;
  HeldReport(const HeldReport&) = delete;
  HeldReport& operator=(const HeldReport&) = delete;
  ~HeldReport();
};

/// Appends data to the held report.
void hold(HeldReport& r, std::string_view data);

/// Where the file part of r will end once size bytes more are held (it
/// moves there once memory is past its bound); 0 while all is in memory.
uint64_t fileEndAfter(const HeldReport& r, size_t size);

/// Hands the held report to piece in order, in pieces of at most
/// tuning.heldReadSize from the file part and then the memory part; piece may
/// consume its argument. Returns 0, or the errno where the file part could
/// not be read back (what piece was handed stands; the rest is not handed).
int takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece);

/// Reads length bytes at offset of the held text into to: 0, or the errno
/// where the file part could not be read back.
int readHeld(HeldReport& r, uint64_t offset, size_t length, char* to);

/// Empties the held report, closing its file unless it was given.
void dropHeld(HeldReport& r);

/// Where temporary files are made: TMPDIR, else the system's temporary
/// directory.
const char* tempDir();

/// An unlinked temporary file (in TMPDIR, else the system's temporary
/// directory), open for reading and writing; -1 where none can be made.
int makeTempFile();

/// Writes what it can of data to fd at offset; returns how much went out.
size_t writeAt(int fd, std::string_view data, uint64_t offset);

/// Copies size bytes at offset `at` of the file from to the file to at
/// offset; returns how much it copied (less where a read or write failed).
uint64_t copyFile(int from, int to, uint64_t at, uint64_t size,
                  uint64_t offset);

/// Hands bytes [from, to) of fd, a temporary file of ours, to piece in
/// pieces of at most tuning.heldReadSize; piece may consume its argument.
/// Returns 0, or the errno of a read that failed or came back short (EIO).
int readPieces(int fd, uint64_t from, uint64_t to,
               const std::function<void(std::string&)>& piece);

/// Reads length bytes at offset of fd, a temporary file of ours, into to:
/// 0, or the errno of a read that failed or came back short (EIO).
int readSpan(int fd, uint64_t offset, size_t length, char* to);
