// The search settings: set once by the entry point from the command line,
// before any search starts, then only read.
#pragma once

#include <cstdint>

extern int64_t before;
extern int64_t after;
extern bool insensitive;
extern bool inverse;
extern bool fileNameOnly;
