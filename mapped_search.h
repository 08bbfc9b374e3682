// A mapped standard input searched in pieces by several threads, each byte
// read once, by the thread that searches it. Tested by tests/stream_test.cc
// and tests/e2e_test.cc.
#pragma once

#include <string_view>

#include "matcher.h"
#include "ordered_output.h"
#include "stream.h"

/// searchStream's search over a mapped text: its chunks need no read. Cut into
/// chunks of tuning.mappedPiece and more, checked for a line of
/// kMaxLineBytes or more, then counted and searched, by up to opt.threads
/// threads (the calling one where there is one chunk), at most four chunks
/// a thread ahead of the report; the report goes to out in order. False,
/// with nothing searched, where such a line is in text.
bool searchMapped(std::string_view text, const Matcher& m,
                  const StreamOptions& opt, OrderedOutput& out);
