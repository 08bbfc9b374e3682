// Standard output of a search, and what a failed write to it does.
// Tested by tests/output_test.cc and tests/fault_test.cc.
#pragma once

#include <string_view>

/// Writes data to standard output. A closed pipe ends the process by SIGPIPE;
/// any other failure ends it with status 2, after one diagnostic line from
/// whichever thread meets it first: nothing that follows could be written.
void writeOut(std::string_view data);

/// Ends the process as a failed write does (status 2, one diagnostic line
/// from whichever thread comes first), for output that can't be delivered
/// whole for another reason: err says why.
[[noreturn]] void failedOutput(int err);

/// Puts a read-only /dev/null on descriptors 1 and 2 where they are closed,
/// so that writes to them still fail (EBADF) and no file opened later takes
/// their numbers.
void holdStandardDescriptors();
