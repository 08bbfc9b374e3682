// The file package. Tested by tests/file_test.cc.
#include "file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lines.h"
#include "log.h"
#include "utf8.h"

namespace file {
namespace {

enum class Kind { Regular, Dir, Link, Other };

struct Entry {
  std::string name;
  Kind kind;
};

// Big enough for most files; a worker that met a huge file gives it back.
constexpr size_t kKeepBuffer = 16 << 20;

void logFailure(const char* query, const std::string& path, int err) {
  logLine(std::string(query) + " " + path + ": " + errnoText(err));
}

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISDIR(mode)) return Kind::Dir;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

// Whether the regular file at path holds a line that is not UTF-8. A file
// that can't be opened, or turned out not to be regular, is not searchable.
bool hasInvalidLine(const std::string& path) {
  // O_NONBLOCK: a named pipe swapped in since the listing must not hang us.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return true;
  }
  thread_local ReadBuffer buf;
  StreamText text = readStream(fd, buf);
  close(fd);
  // LF is ASCII, so the delivered lines are all valid exactly when the bytes
  // they came from are.
  bool invalid = !validUtf8(text.text);
  if (buf.capacity > kKeepBuffer) buf = ReadBuffer();
  return invalid;
}

std::string childPath(const std::string& dir, const std::string& name) {
  // Only the root directory ends in "/": "/" + "etc", not "//etc".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entries of dir sorted by name, each typed by its own lstat: readdir's
// d_type is known even where lstat is refused, and such a directory must
// count as unreadable. False when the listing fails.
bool listDir(const std::string& dir, std::vector<Entry>* entries) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished since readdir
      ok = false;
      break;
    }
    entries->push_back({std::move(name), kindOf(st.st_mode)});
  }
  closedir(d);
  if (!ok) {
    entries->clear();
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

void walk(const std::string& dir, std::vector<std::string>* out) {
  std::vector<Entry> entries;
  if (!listDir(dir, &entries)) return;
  for (const Entry& e : entries) {
    if (e.name == ".git") continue;
    std::string child = childPath(dir, e.name);
    // Links are never followed; special files (pipes, sockets, devices) are
    // never opened, so the walk can't block on them.
    if (e.kind == Kind::Dir) {
      walk(child, out);
    } else if (e.kind == Kind::Regular && !hasInvalidLine(child)) {
      out->push_back(std::move(child));
    }
  }
}

}  // namespace

bool IsDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    logFailure("stat", path, errno);
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    logFailure("lstat", path, errno);
    return false;
  }
  return S_ISLNK(st.st_mode);
}

bool IsBinaryFile(const std::string& path) {
  if (IsDir(path) || IsSymlink(path)) return false;
  return hasInvalidLine(path);
}

std::vector<std::string> DirToArray(const std::string& dir) {
  std::vector<std::string> out;
  walk(dir, &out);
  return out;
}

}  // namespace file
