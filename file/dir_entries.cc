// Reading one directory. Tested through tests/file_test.cc and
// tests/walk_test.cc.
#include "file/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace file {

bool ReadDirEntries(int fd, std::vector<DirEntry>* entries) {
  // On the heap, once per thread: a stack may be as small as the user sets.
  constexpr size_t kBufBytes = 32 * 1024;
  thread_local std::unique_ptr<char[]> held(new char[kBufBytes]);
  char* buf = held.get();
  for (;;) {
    ssize_t n = getdents64(fd, buf, kBufBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' &&
          (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since it was read
          return false;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : 0;
      }
      // Links are never followed; special files (pipes, sockets, devices)
      // are never opened, so a walk can't block on them.
      if ((type != DT_REG && type != DT_DIR) || std::strcmp(name, ".git") == 0)
        continue;
      entries->push_back({name, type == DT_DIR});
    }
  }
  std::sort(
      entries->begin(), entries->end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

std::string ChildPath(const std::string& dir, std::string_view name) {
  // Only the root directory ends in "/": "/" + "etc", not "//etc".
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

}  // namespace file
