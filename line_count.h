// Counting a text's lines. Tested by tests/literal_test.cc.
#pragma once

#include <cstddef>

/// The number of LF bytes in p[0, n).
size_t countLines(const char* p, size_t n);
