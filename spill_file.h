// The storage of output that waits its turn past memory: an unlinked
// temporary file written at its end, written out from where it was put, and
// given back only whole, by closing it, never touching a byte still to be
// read, by us or by a reader it was lent to.
// Tested by tests/spill_file_test.cc, tests/ordered_output_test.cc and
// tests/spill_pages_test.sh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/// One temporary file for output past the memory bound: written by one item
/// at a time, always at its end, and read back by the writer.
struct SpillFile {
  int fd = -1;  // -1 until first written, and again once given back
  uint64_t end = 0;
  uint64_t pending = 0;  // bytes of it waiting to be written out
  bool failed = false;   // making or writing it failed: wait for room
  bool owned = false;    // an item in progress writes to it
  // Taken by no item again: it is given back once what waits in it is out.
  bool retired = false;
};

/// Gives s's space back where it has no owner and nothing of it waits: its
/// file is closed, and a new one is made when it is next written to. True
/// where that was done. sendfile into a pipe or a socket lends the reader
/// the file's own folios: closing the file's last descriptor takes them out
/// of it whole and leaves them to the reader as they are, where truncating
/// it does not (on ext4 that changed what a pipe then read in 38 of 200
/// rounds, most likely a dirty folio written back past the lowered size and
/// zeroed in place), nor does punching holes in it.
bool emptySpill(SpillFile& s);

/// Writes bytes [from, to) of fd, a temporary file of ours, to put (when
/// set) or to standard output, from the kernel where it can (sendfile).
void copyOut(int fd, uint64_t from, uint64_t to,
             const std::function<void(std::string_view)>& put);
