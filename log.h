// The diagnostic log: time-stamped lines on standard error.
// Tested by tests/file_test.cc.
#pragma once

#include <string_view>

/// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to stderr as one
/// write, so entries from several threads never mix.
void logLine(std::string_view message);
