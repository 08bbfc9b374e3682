// Standard-input mode: a regular file is mapped and, when big, its report
// built by several threads on pieces of it; anything else is searched as a
// stream while it is read. Tested by tests/e2e_test.cc and
// tests/stream_test.cc.
#pragma once

#include "matcher.h"

/// Searches standard input and prints its report as one block.
void stdInSearch(const Matcher& m);

/// Reads fd to its end and prints its report as stdInSearch does, reading
/// and searching at once; the pipe is widened first. Prints only the error
/// line if the stream has a line of 64 KiB or more or a read fails.
void streamSearch(int fd, const Matcher& m);
