// Standard output of a search, and what a failed write to it does.
// Tested by tests/output_test.cc and tests/fault_test.cc.
#pragma once

#include <string_view>

#include "held_report.h"

/// Writes data to standard output. A closed pipe ends the process by SIGPIPE;
/// any other failure ends it with status 2, after one diagnostic line from
/// whichever thread meets it first: nothing that follows could be written.
void writeOut(std::string_view data);

/// Ends the process as a failed write does (status 2, one diagnostic line
/// from whichever thread comes first), for output that can't be delivered
/// whole for another reason: err says why, and `what` what failed.
[[noreturn]] void failedOutput(int err,
                               std::string_view what = "write /dev/stdout");

/// Ends the process as a failed write does, for a temporary file of ours
/// that could not be read back (err says why): what was written of the
/// report stands, and nothing may pass for the whole of it.
[[noreturn]] void failedTempRead(int err);

/// Writes the held report to standard output, file part first; a file part
/// that can't be read back ends the process (failedTempRead).
void writeHeld(HeldReport& r);

/// Puts a read-only /dev/null on descriptors 0, 1 and 2 where they are
/// closed, so that writes to them still fail (EBADF), a closed standard input
/// reads as a terminal-less /dev/null does, and no file opened later takes
/// their numbers (only standard input waits for a source that would block).
void holdStandardDescriptors();

/// Ends the process as a failed write does, where memory ran out (the
/// allocator's new-handler): "out of memory", status 2, never a partial
/// report passing for a whole one.
[[noreturn]] void outOfMemory();

/// Asks a pipe to hold tuning.pipeBytes: fewer, larger reads and writes.
/// Refused for other streams, and where the system's allowance for pipes is
/// used up.
void widenPipe(int fd);

/// Records that some of the output was cut short by a failure the search
/// went on past (a file that changed while it was read back, one with no
/// memory left to hold it): the run then ends with status 2.
void noteLoss();

/// Whether noteLoss was called.
bool lossNoted();
