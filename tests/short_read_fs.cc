// A FUSE file system whose files answer every read with at most `most`
// bytes (the kernel hands such a reply on as it is, with direct_io): the
// short reads a FUSE daemon may give. /big is `lines` numbered lines and
// then "needle at the end", /small the same with a hundredth of the lines.
// Used by tests/fuse_reads_test.sh.
//   short_read_fs MOST LINES MOUNTPOINT [FUSE OPTIONS...]
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string big, small;
size_t most = 1;

std::string numbered(long lines) {
  std::string t;
  for (long i = 1; i <= lines; ++i) t += "line " + std::to_string(i) + "\n";
  return t + "needle at the end\n";
}

const std::string* fileAt(const char* path) {
  if (std::strcmp(path, "/big") == 0) return &big;
  if (std::strcmp(path, "/small") == 0) return &small;
  return nullptr;
}

int getAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const std::string* text = fileAt(path);
  if (!text) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(text->size());
  return 0;
}

int readDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
            struct fuse_file_info*, enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  fill(buf, ".", nullptr, 0, none);
  fill(buf, "..", nullptr, 0, none);
  fill(buf, "big", nullptr, 0, none);
  fill(buf, "small", nullptr, 0, none);
  return 0;
}

int openFile(const char* path, struct fuse_file_info* fi) {
  if (!fileAt(path)) return -ENOENT;
  fi->direct_io = 1;  // no page cache: each read is the daemon's reply
  return 0;
}

int readFile(const char* path, char* buf, size_t size, off_t offset,
             struct fuse_file_info*) {
  const std::string* text = fileAt(path);
  if (!text) return -ENOENT;
  const size_t at = static_cast<size_t>(offset);
  if (at >= text->size()) return 0;
  const size_t n = std::min({size, text->size() - at, most});
  std::memcpy(buf, text->data() + at, n);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  most = std::strtoul(argv[1], nullptr, 10);
  const long lines = std::strtol(argv[2], nullptr, 10);
  big = numbered(lines);
  small = numbered(lines / 100);
  fuse_operations ops{};
  ops.getattr = getAttr;
  ops.readdir = readDir;
  ops.open = openFile;
  ops.read = readFile;
  // fuse_main takes the mount point and options; -f keeps it in front.
  std::vector<char*> args = {argv[0], const_cast<char*>("-f")};
  for (int k = 3; k < argc; ++k) args.push_back(argv[k]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
