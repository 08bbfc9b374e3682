// The storage of output that waits its turn past memory: an unlinked
// temporary file written at its end, written out from where it was put, and
// given back whole or by whole folios, never touching a byte still to be
// read, by us or by a reader it was lent to.
// Tested by tests/spill_file_test.cc, tests/ordered_output_test.cc and
// tests/spill_pages_test.sh.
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
  uint64_t freed = 0;    // of what was written out, given back already
  // A held report lent the file writes at and past this offset.
  uint64_t lentAt = UINT64_MAX;
  bool cannotFree = false;  // the file system gives no page back
  bool failed = false;      // making or writing it failed: wait for room
  bool owned = false;       // an item in progress writes to it
};

/// Empties s (truncated to nothing), where it has no owner and nothing of
/// it waits: true where that was done.
bool emptySpill(SpillFile& s);

/// The largest folio the page cache may hold a file's bytes in: one a page
/// table's entry maps whole (2 MiB with 4 KiB pages). A folio is aligned in
/// the file to its own size, so a range aligned to this one holds every
/// folio it touches whole.
uint64_t largestFolio();

/// Gives back the parts of s, in whole units of largestFolio(), that no
/// range of `live` ([from, to) offsets, in any order) touches; live is
/// sorted in place. Returns the bytes given back in all, or s.freed where
/// the file system refuses (s.cannotFree is set then). sendfile into a pipe
/// or a socket lends the reader the file's own folios: one taken out of the
/// file whole stays as it was for the reader, where one cut into would be
/// zeroed in place under it.
uint64_t giveBackOutside(SpillFile& s,
                         std::vector<std::pair<uint64_t, uint64_t>>& live);

/// Writes bytes [from, to) of fd, a temporary file of ours, to put (when
/// set) or to standard output, from the kernel where it can (sendfile).
void copyOut(int fd, uint64_t from, uint64_t to,
             const std::function<void(std::string_view)>& put);
