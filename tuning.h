// The sizes and counts that trade memory against speed, each with the
// measurement behind it, and the process-wide settings a search runs with.
// Tested through tests/stream_test.cc, tests/dir_search_test.cc and fuzz/.
#pragma once

#include <cstddef>
#include <cstdint>

/// Release builds run with these values. Tests and fuzz targets set them
/// small, so that a chunk's edge, a dropped front or a held report's file is
/// reached with a few bytes; neither the command line nor the environment
/// reaches them. Set before a search starts, then only read.
struct Tuning {
  // The line reader (lines.cc). It asks for at most readSize bytes at a
  // time: what one read brings stays in the cache while it is searched.
  // Where it may drop what has been searched, it keeps a window of
  // readWindow bytes (two reads: one searched while the next is read),
  // which needs no fresh pages. Where the size is unknown the first read is
  // firstRead; a size hint above maxSizeHint (a sparse file) is not believed up
  // front.
  size_t firstRead = 64 << 10;
  size_t readSize = 256 << 10;
  size_t readWindow = 512 << 10;
  size_t maxSizeHint = 64 << 20;

  // Report text is handed on in chunks of about this size, so that memory
  // does not follow the output: ten workers' chunks are all in memory at
  // once.
  size_t reportChunk = 256 << 10;

  // A pipe on standard input: searched in chunks of streamChunk by up to
  // streamThreads threads (eight keep up with a pipe even for slow terms,
  // and bound the memory), its report held in memory up to streamHeld bytes
  // and beyond that in a temporary file. Pipes on either side are asked to
  // hold pipeBytes: fewer, larger reads and writes.
  size_t streamChunk = 1 << 20;
  size_t streamThreads = 8;
  size_t streamHeld = 32 << 20;
  int pipeBytes = 1 << 20;

  // A held report is read back from its file this much at a time.
  size_t heldReadSize = 1 << 20;

  // Context windows wider than this many lines are built by reading the
  // text back a piece at a time instead of holding their whole span; a
  // pipe's copy for that is held in memory up to wideCopyHeld bytes.
  int64_t wideWindowLines = 4096;
  size_t wideCopyHeld = 8 << 20;

  // Directory mode. Files larger than bigFileBytes are searched in reused
  // chunks of bigFileChunk, their report held up to fileHeld bytes in memory
  // and the rest in a temporary file; smaller files are held whole. On trees
  // whose every line matches, ten workers holding their files whole took
  // 170 MiB for files of 15 MiB and 60 MiB for files just under 4 MiB; in
  // chunks from 2 MiB up, 23 and 27 MiB, and as fast (230 ms against 232 on
  // all cores for the 4 MiB files).
  int64_t bigFileBytes = 2 << 20;
  size_t bigFileChunk = 256 << 10;
  size_t fileHeld = 1 << 20;
  // A worker's read buffer above this goes back once its file is done: ten
  // workers each keeping their largest file would hold far more than the
  // ten largest files.
  size_t keepReadBuffer = 2 << 20;
  // Output waiting for its turn is parked in memory up to parkedBytes in
  // all; the rest goes on into temporary files. Memory and temporary files
  // together hold at most waitingBytes (file space counts until it is given
  // back); past it, workers wait, so a reader that stalls stalls the search.
  size_t parkedBytes = 8 << 20;
  size_t waitingBytes = 256 << 20;

  // Standard input that is a regular file is mapped; from twice
  // mappedPiece bytes on it is searched by up to mappedThreads threads, in
  // pieces of at least mappedPiece.
  size_t mappedPiece = 4 << 20;
  size_t mappedThreads = 16;

  // The stack of each thread wev starts, whatever the process's stack limit:
  // the deepest a worker goes is compiling the term (RE2 and Hyperscan),
  // well within this for 12 000 alternated words and terms nested as deep
  // as RE2 takes; ten of them at the default 8 MiB took 80 MiB of address
  // space.
  size_t threadStack = 2 << 20;

  // Locks held briefly by many threads in turn are tried this many times
  // before the thread sleeps on them, where the holder is likely running on
  // a core of its own: with ten workers on fewer than six cores it mostly is
  // not (two cores: 12 % slower with spins, six: even, eight and more: 5 %
  // faster). Set by tuneProcess.
  int lockSpins = 0;
};

extern Tuning tuning;

/// Sets up the process for the search main has chosen, from the settings:
/// spinning locks where there are cores for them, a pipe on standard output
/// widened and, for a directory search, the allocator's bounds and the
/// descriptor limit raised towards the hard one. Only main calls it, so that
/// tests which search in-process leave the process as they found it.
void tuneProcess(bool directorySearch);

/// Asks a pipe to hold tuning.pipeBytes; refused for other streams, and
/// where the system's allowance for pipes is used up.
void widenPipe(int fd);
