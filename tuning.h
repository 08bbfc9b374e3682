// The sizes and counts that trade memory against speed, each with the
// measurement behind it. It includes nothing of wev's: every layer reads it.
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
  // A thread's report lines are rendered whenever they come to about this
  // many bytes of output: the lines waiting as found (40 bytes each, and
  // their matches) stay a small part of its chunk.
  size_t reportLinesBytes = 16 << 10;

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
  // A temporary file's space goes back only with the file (spill_file.h):
  // one that holds spillRetireBytes is taken for no more output, and given
  // back once what waits in it is out, so that space written out of it
  // waits at most that long for the rest. Smaller ones are written on while
  // anything of them waits: a file for each few bytes would cost more than
  // they take.
  size_t spillRetireBytes = 8 << 20;

  // The walk (file/). The cursor passes files into a ring of walkRingCells
  // (a quarter of the descriptor budget where that is less: each file in it
  // holds its directory open), and past walkWindow levels lets go of its
  // ancestors' descriptors, reopening each on the way back, so that depth
  // costs none. What is listed ahead of it stays within walkMaxAhead
  // directories (half the budget where that is less) and walkMaxAheadEntries
  // entries however deep or wide the tree: peak memory stayed flat from
  // 2 000 to 200 000 files. walkListers threads list ahead at once while
  // there are files to search: enough to keep ahead of ten searching
  // threads where a directory holds a few files, few enough to leave the
  // searching alone.
  size_t walkRingCells = 256;
  size_t walkWindow = 64;
  size_t walkMaxAhead = 4096;
  size_t walkMaxAheadEntries = 1 << 14;
  size_t walkListers = 2;

  // Standard input that is a regular file is mapped; from twice
  // mappedPiece bytes on it is searched by up to mappedThreads threads, in
  // pieces of at least mappedPiece.
  size_t mappedPiece = 4 << 20;
  size_t mappedThreads = 16;
  // A piece's lines are counted, and its matching lines found, in one
  // pass of blocks of hitBlock, each counted while it is in the cache; the
  // first mappedHits matching lines are kept (40 bytes each, 80 KiB a
  // piece, for pieces found at most four a thread ahead of the report), so
  // that the piece's report reads only the lines it prints, and searches on
  // only past them (2 048 and 8 192 measured alike).
  size_t hitBlock = 256 << 10;
  size_t mappedHits = 2048;

  // The stack of each thread wev starts, whatever the process's stack limit:
  // the deepest a worker goes is compiling the term (RE2 and Hyperscan),
  // well within this for 12 000 alternated words and terms nested as deep
  // as RE2 takes; ten of them at the default 8 MiB took 80 MiB of address
  // space.
  size_t threadStack = 2 << 20;

  // A cold tree (file/read_ahead.h): readAheadThreads threads open the
  // files the walk lists next, beside the searching threads, and ask for
  // their first readAheadBytes; up to readAheadQueue files wait for them.
  // readAheadWarmReads files in a row found in the cache end it. On the
  // bench tree, cold, against ripgrep: without 0.89, with 4 threads 0.76, 6
  // 0.73, 8 0.77; 16 0.82 and 24 0.93 (those compete with the listing's own
  // reads). Whether a file's read had to wait is told by its first read,
  // made from the page cache alone (file/listed_reader.h).
  size_t readAheadThreads = 6;
  size_t readAheadQueue = 256;
  int64_t readAheadBytes = 128 << 10;
  size_t readAheadWarmReads = 64;

  // Listed files are opened and read through a ring of the kernel's, one a
  // thread (file/uring_reader.h), where the process may run on
  // ringReadsFromCores cores or more. Ten threads that only open, read and
  // close the bench tree's files took 20 ms so on 15 cores against 60 with
  // plain calls, which queue on the lock of the descriptor table; 23
  // against 45 on 8 cores, 30 against 39 on 6, 42 against 40 on 4 and 80
  // against 69 on 2, where a ring costs more a file than the lock. Rings
  // are set up only where the descriptor limit leaves ringRoom beside them.
  size_t ringReadsFromCores = 6;
  size_t ringRoom = 1024;
  // A ring that found a name or a page out of the kernel's cache is left
  // alone for the next 0, 1, 2, 4 ... files, up to ringBackoffFiles, until
  // it reads a file whole again: a tree whose names the kernel has let go
  // of pays a ring call for one file in that many at most.
  size_t ringBackoffFiles = 64;

  // Classifying a file streams it through a buffer of this many bytes, plus
  // room for the unfinished line carried over from the piece before.
  size_t classifyPiece = 256 << 10;

  // Items of the ordered output that may be marked finished without its
  // lock at once, past the one being written (a ring of one byte each, a
  // power of two): beyond, an item takes the lock.
  size_t doneRing = 1 << 16;

  // Main's set-up of the process (process_setup.cc). The soft descriptor
  // limit is only a default: directories listed ahead of the search each
  // hold a descriptor, and more of them keep the search fed, so a directory
  // search raises it towards the hard one, up to descriptorsWanted.
  size_t descriptorsWanted = 8192;

  // A descriptor the system keeps refusing although the walk's budget has
  // one (the system's table is full) is waited for this long, trying again
  // each time one is given back or 10 ms have passed, before what it was
  // for is given up and the run reported.
  int refusalPatienceSeconds = 10;

  // RE2 leaves its DFA for the NFA where the DFA's memory runs out, which a
  // long pattern (thousands of alternated words) does at once: 3 000 words
  // took 65 s instead of 1.4 s. Each thread's RE2 gets re2MemPerPatternByte
  // for each byte of the pattern, from re2MinMem to re2MaxMem; memory is
  // taken only as states are made.
  int64_t re2MemPerPatternByte = 2 << 10;
  int64_t re2MinMem = 8 << 20;
  int64_t re2MaxMem = 128 << 20;

  // An alternation of up to finderWords words is searched for by the
  // literal finders, which measured faster than Hyperscan's prefilter
  // there; more words go to Hyperscan, which finds them at once faster.
  // Past re2AloneWords words, RE2's DFA alone reads each line once, with
  // the memory it is given for a long pattern (rare words over the bench
  // corpus: 500 in 231 ms against 332 through Hyperscan, 3 000 in 0.31 s
  // against 7.1 s); Hyperscan refuses one expression past some 12 kB, and
  // the finders then took each word in turn. Up to 200 words the two are
  // even, and at 65 Hyperscan is faster (140 ms against 203).
  size_t finderWords = 3;
  size_t re2AloneWords = 256;

  // A set of words is found by an automaton of its own (word_set.h) while
  // it takes at most wordSetBytes; past that, by the ways above. Hyperscan's
  // literal matcher scans faster (1 500 random words over the bench corpus:
  // 135 ms against 186 on all cores, 367 against 782 on two; four words
  // that start with s: 65 ms against 81), but not where the automaton skips
  // to three start bytes or fewer and the words are more than skipWords
  // (300 such words: 70 ms against 73; 3 000: 152 against 212), and up to
  // hyperscanWords words it is worth its compile (12 000 words compiled in
  // 110 ms against 11: 387 ms against 290 on all cores, even on two).
  size_t wordSetBytes = 64 << 20;
  size_t skipWords = 256;
  size_t hyperscanWords = 8000;

  // Locks held briefly by many threads in turn are tried this many times
  // before the thread sleeps on them, where the holder is likely running on
  // a core of its own: with ten workers on fewer than six cores it mostly is
  // not (two cores: 12 % slower with spins, six: even, eight and more: 5 %
  // faster). Set by tuneProcess.
  int lockSpins = 0;
};

extern Tuning tuning;

/// Descriptors set aside for each searching thread besides the walk's: the
/// file it searches, its held report's temporary file, and one it retired
/// until what waits in that is out (ordered_output.h).
inline constexpr size_t kThreadDescriptors = 3;

/// Under a limit on address space (ulimit -v, prlimit --as) each allocator
/// arena reserves 64 MiB whatever it holds: nine of them took 576 MiB for
/// 40 MiB of memory in use. Only there are they fewer, one for each
/// kArenaSpan of the limit (at most kMaxArenas); unlimited, threads keep
/// pools of their own.
inline constexpr size_t kArenaSpan = 256 << 20;
inline constexpr int kMaxArenas = 8;

/// In a directory search (but for the report of every line that does not
/// match, whose big reports churn the pools: 10 % slower on 2 cores when
/// memory given back cost them its pages again), read buffers come from the
/// allocator's pools up to kMmapThreshold and are mappings of their own
/// beyond, given back when freed; a pool keeps at most kTrimThreshold free
/// at its top. Left to itself the allocator raises the mapping bound to the
/// biggest buffer freed so far and keeps as much again free in each pool:
/// peak memory grew with the number of big files (27 MiB on 470 000 files
/// against 13 on 31 000; with these bounds 17). A pool grows by changing the
/// protection of its mapping, which holds up every thread that touches a new
/// page meanwhile; growing it by kTopPad at a time (address space only)
/// made 26 such calls on 31 000 files instead of 79 to 144. On standard
/// input the pools are padded so too: each piece's kept matching lines and
/// report grew a pool and trimmed it again, every change of its mapping
/// holding up the threads that fault the input's pages in (paired into
/// cat: a pipe's -v report 481 ms against 426, a mapped input's Copyright
/// 12.9 against 11.5), for about 10 MiB more peak memory (-v from a pipe:
/// 55 MiB against 65). Padding fixes the allocator's mapping bound at its
/// least (128 KiB), so that the report's chunks of reportChunk and their
/// parked copies went to mappings of their own, each faulted in and unmapped
/// again: there it is kStdinMmapThreshold (two cores, paired, 170 488 lines
/// of a mapped input: 37.1 ms against 35.4; a pipe's -A3 -B3 report peaks at
/// 80 MiB against 77, where 4 MiB took 92).
inline constexpr int kMmapThreshold = 4 << 20;
inline constexpr int kStdinMmapThreshold = 1 << 20;
inline constexpr int kTrimThreshold = 2 << 20;
inline constexpr int kTopPad = 4 << 20;
