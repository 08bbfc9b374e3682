// The process set-up main makes for the search it has chosen: the
// allocator's bounds, the descriptor limit, spinning locks, the pipe on
// standard output. Tested through tests/e2e_test.cc and tests/fault_test.cc.
#pragma once

/// Sets up the process for the search main has chosen, from the settings:
/// spinning locks where there are cores for them, a pipe on standard output
/// widened and, for a directory search, the allocator's bounds and the
/// descriptor limit raised towards the hard one. Only main calls it, so that
/// tests which search in-process leave the process as they found it.
void tuneProcess(bool directorySearch);
