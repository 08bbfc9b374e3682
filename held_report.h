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
  uint64_t inFile = 0;
  bool noFile = false;  // making or writing the file failed
  ~HeldReport();
};

/// Appends data to the held report.
void hold(HeldReport& r, std::string_view data);

/// Hands the held report to piece in order, in pieces of at most
/// tuning.heldReadSize from the file part and then the memory part; piece may
/// consume its argument. Where the file part can't be read back, ends the
/// process as a failed write does: a cut report never passes for a whole one.
void takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece);

/// Writes the held report to standard output, file part first.
void writeHeld(HeldReport& r);

/// Reads length bytes at offset of the held text into to.
void readHeld(HeldReport& r, uint64_t offset, size_t length, char* to);
