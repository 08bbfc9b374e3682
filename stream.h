// A stream searched in fixed chunks: standard input when it is a pipe or a
// socket, and directory mode's big files. Other threads search
// each chunk while the next is read; the report waits until the stream has
// ended well, in memory and past a bound in an unlinked temporary file, and
// wide context windows are built by reading the text back.
// Tested by tests/stream_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "report.h"
#include "tuning.h"

/// A report held back until it may be printed: in memory up to `memoryBound`
/// bytes, then in an unlinked temporary file (in TMPDIR, else the system's
/// temporary directory). If no file can be made or written, the rest stays in
/// memory: nothing is lost.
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
/// tuning.heldPiece from
/// the file part and then the memory part; piece may consume its argument.
/// Where the file part can't be read back, ends the process as a failed
/// write does: a cut report never passes for a whole one.
void takeHeld(HeldReport& r, const std::function<void(std::string&)>& piece);

/// Writes the held report to standard output, file part first.
void writeHeld(HeldReport& r);

struct StreamOptions {
  std::string_view name = "/dev/stdin";  // for the error line
  size_t threads = 1;      // searching chunks beside the reader; 0: the reader
  bool textOnly = false;   // a stream file::LinesAreText refuses: nothing
  bool namesOnly = false;  // no report: only whether some line matches
  size_t chunkBytes = tuning.streamChunk;
};

struct StreamOutcome {
  bool binary = false;    // textOnly, and a line was not valid UTF-8
  bool hasMatch = false;  // namesOnly, and some line matched
  bool any = false;       // the held report has at least one line
  std::string error;      // "read NAME: REASON\n" when reading stopped early
};

/// Reads fd to its end in reused chunks and holds its report (without the
/// closing LF) in held, searching while it reads. After a long line, a failed
/// read or a line that is not text, the report is dropped and the outcome
/// says why; memory follows the chunks in flight and held's bound.
StreamOutcome searchStream(int fd, const Matcher& m, const StreamOptions& opt,
                           HeldReport& held);

/// Whether -A or -B asks for windows wider than tuning.wideWindowLines.
bool wideWindows();

/// The search of fd (from its offset to its end) for wide windows: a first
/// pass checks it as searchStream does and keeps a copy unless it is
/// seekable; if it is good and some line matches, the report with its
/// closing LF goes to emit in pieces of about tuning.reportChunk, built by
/// reading the text back. Memory stays a few pieces.
StreamOutcome searchWide(int fd, const Matcher& m, const StreamOptions& opt,
                         bool seekable,
                         const std::function<void(std::string&)>& emit);

/// Reads fd to its end and prints its report as stdInSearch does, reading
/// and searching at once. Prints only the error line if the stream has a line
/// of 64 KiB or more or a read fails.
void streamSearch(int fd, const Matcher& m);
