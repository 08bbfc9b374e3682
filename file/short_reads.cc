// Which file systems end a read short only at a file's end. Tested by
// tests/listed_reader_test.cc.
#include "file/short_reads.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>

namespace file {

bool ShortReadIsEnd(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  // Their reads go through the page cache (generic_file_read_iter and its
  // kin), which copies until the buffer is full or the file ends.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace file
