// The storage of output that waits its turn past memory: an unlinked
// temporary file written at its end, written out from where it was put, and
// given back whole or by the page without touching a byte still to be read.
// Tested by tests/ordered_output_test.cc and tests/spill_pages_test.sh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One temporary file for output past the memory bound: written by one item
/// at a time, always at its end, and read back by the writer.
struct SpillFile {
  int fd = -1;
  uint64_t end = 0;
  uint64_t pending = 0;  // bytes of it waiting to be written out
  uint64_t freed = 0;    // of whole pages written out, given back already
  // A held report lent the file writes at and past this offset.
  uint64_t lentAt = UINT64_MAX;
  // Bytes below this went out by reference (sendsByReference): no page of
  // them is given back until the file is emptied whole.
  uint64_t sentUpTo = 0;
  bool cannotFree = false;  // the file system gives no page back
  bool failed = false;      // making or writing it failed: wait for room
  bool owned = false;       // an item in progress writes to it
};

/// Empties s (truncated to nothing), where it has no owner and nothing of
/// it waits: true where that was done.
bool emptySpill(SpillFile& s);

/// Gives back the whole pages of s (of the system's page size) that no
/// range of `live` ([from, to) offsets, in any order) touches; live is
/// sorted in place. Returns the bytes given back in all, or s.freed where
/// the file system refuses (s.cannotFree is set then).
uint64_t freePagesOutside(SpillFile& s,
                          std::vector<std::pair<uint64_t, uint64_t>>& live);

/// Whether sendfile to standard output lends the file's own pages instead
/// of copying them: into a pipe or a socket it does, and until the reader
/// has taken them, giving space of the file back (a punched hole, even of
/// whole 4 KiB pages inside a larger folio) would change bytes it has yet
/// to take; emptying the file whole leaves them as they were. Into a
/// regular file the kernel has copied them before it returns.
bool sendsByReference();

/// Writes bytes [from, to) of fd, a temporary file of ours, to put (when
/// set) or to standard output: from the kernel (sendfile) where byReference
/// allows it or sendfile copies, else read back into memory.
void copyOut(int fd, uint64_t from, uint64_t to,
             const std::function<void(std::string_view)>& put,
             bool byReference);
