// Which file systems end a regular file's read short only at its end.
// Tested by tests/listed_reader_test.cc.
#pragma once

#include <cstddef>

namespace file {

/// Whether the first read of a file opened from a listing, made at offset 0
/// from the page cache alone (RWF_NOWAIT) and come back short with `bytes`,
/// can only be a regular file's whole content: it stops inside a 512-byte
/// sector. A block device's size is a whole number of sectors, so a read of
/// it stops at a sector's end; the character devices that take such a read
/// give nothing or fill it (/dev/null, /dev/zero, /dev/urandom), the others
/// refuse it; and a page not in the cache stops it at a page's end.
constexpr bool EndsInsideSector(size_t bytes) { return bytes % 512 != 0; }

/// Whether, for a regular file on the file system that holds fd, a read
/// that comes back short has met the file's end: true for the disk and
/// memory file systems whose reads fill the buffer from the page cache;
/// false for the pseudo-file systems (procfs, sysfs, debugfs, tracefs: a
/// page or a record a read), FUSE (what the daemon replied), network file
/// systems and any kind not known here, whose files are read until a read
/// returns nothing.
bool ShortReadIsEnd(int fd);

}  // namespace file
