// Context windows too wide to hold: the text is checked in one pass, then
// each window's lines are read back a piece at a time, from the file itself
// or from a held copy of a pipe. Tested by tests/stream_test.cc and
// tests/dir_search_test.cc.
#pragma once

#include "sink.h"
#include "stream.h"

/// Whether -A or -B asks for windows wider than tuning.wideWindowLines.
bool wideWindows();

/// The search of fd (from its offset to its end) for wide windows: a first
/// pass checks it as searchStream does and keeps a copy unless it is
/// seekable; if it is good and some line matches, the report goes to block
/// in pieces of about tuning.reportChunk, built by reading the text back
/// (the caller ends the block). Memory stays a few pieces.
Outcome searchWide(int fd, const Matcher& m, const StreamOptions& opt,
                   bool seekable, Block& block);
