// Standard-input mode: a regular file is mapped and, when big, its report
// built by several threads on pieces of it; anything else is searched as a
// stream while it is read. Tested by tests/e2e_test.cc and
// tests/stream_test.cc.
#pragma once

#include "matcher.h"

/// Searches standard input and prints its report as one block plus LF.
void stdInSearch(const Matcher& m);
