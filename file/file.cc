// The file package. Tested by tests/file_test.cc.
#include "file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "lines.h"
#include "log.h"
#include "parallel.h"
#include "utf8.h"

namespace file {
namespace {

enum class Kind { Regular, Dir, Link, Other };

struct Entry {
  std::string name;
  Kind kind;
  int64_t size;
};

// Classification streams each file through a fixed buffer: a piece plus
// room for the unfinished line carried over from the piece before.
constexpr size_t kPieceBytes = 256 * 1024;

void logFailure(const char* query, const std::string& path, int err) {
  logLine(std::string(query) + " " + path + ": " + errnoText(err));
}

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISDIR(mode)) return Kind::Dir;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

// Whether the lines the line reader delivers from fd hold invalid UTF-8.
// LF is ASCII, so the lines are all valid exactly when the bytes of the
// complete lines are; the unfinished last line waits for its LF (or EOF) and
// is never checked when it turns out too long.
bool readInvalidLine(int fd, int64_t size) {
  thread_local std::unique_ptr<char[]> buf(
      new char[kPieceBytes + kMaxLineBytes]);
  char* p = buf.get();
  size_t carry = 0;  // the unfinished line at the start of buf
  size_t total = 0;  // bytes read so far
  bool end = false;
  for (;;) {
    size_t room = kPieceBytes + kMaxLineBytes - carry;
    ssize_t got = end ? 0 : read(fd, p + carry, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return !validUtf8(p, carry);  // EOF or read error
    total += static_cast<size_t>(got);
    end = atKnownEnd(size, total, static_cast<size_t>(got), room);
    size_t len = carry + static_cast<size_t>(got);
    size_t from = 0;
    if (findLongLine(p, len, &from)) return !validUtf8(p, from);
    const void* lf = memrchr(p + from, '\n', len - from);
    size_t done = lf ? static_cast<const char*>(lf) - p + 1 : 0;
    if (!validUtf8(p, done)) return true;
    carry = len - done;
    std::memmove(p, p + done, carry);
  }
}

// Whether the regular file at path (of `size` bytes, or -1 for unknown) must
// not be searched: it can't be opened or holds a line that is not UTF-8.
bool hasInvalidLine(const std::string& path, int64_t size) {
  // O_NONBLOCK: a named pipe swapped in since the listing must not hang us.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  bool invalid = readInvalidLine(fd, size);
  close(fd);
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
    entries->push_back({std::move(name), kindOf(st.st_mode), st.st_size});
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

// The walk runs on a pool: listing a directory queues its subdirectories and
// batches of its files; the list is then assembled in walk order.
struct Node;

struct Child {
  std::string path;
  Kind kind;
  int64_t size;
  std::unique_ptr<Node> dir;  // for directories
  bool searchable = false;    // for regular files, once classified
};

struct Node {
  std::string path;
  std::vector<Child> children;
};

struct Task {
  Node* dir = nullptr;     // list this directory, or
  Child* files = nullptr;  // classify files[0, count)
  size_t count = 0;
};

struct Walk {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Task> tasks;
  size_t unfinished = 0;  // queued or running
};

constexpr size_t kFilesPerTask = 8;

void listInto(Node& node, std::vector<Task>* more) {
  std::vector<Entry> entries;
  if (!listDir(node.path, &entries)) return;
  for (Entry& e : entries) {
    // Links are never followed; special files (pipes, sockets, devices) are
    // never opened, so the walk can't block on them.
    if (e.name == ".git" || e.kind == Kind::Link || e.kind == Kind::Other) {
      continue;
    }
    node.children.push_back(
        {childPath(node.path, e.name), e.kind, e.size, nullptr});
  }
  size_t batchStart = 0, batchLen = 0;
  auto flush = [&] {
    if (batchLen > 0) {
      more->push_back({nullptr, &node.children[batchStart], batchLen});
    }
    batchLen = 0;
  };
  for (size_t i = 0; i < node.children.size(); ++i) {
    Child& c = node.children[i];
    if (c.kind == Kind::Dir) {
      flush();
      c.dir = std::make_unique<Node>();
      c.dir->path = c.path;
      more->push_back({c.dir.get(), nullptr, 0});
      continue;
    }
    if (batchLen == 0) batchStart = i;
    if (++batchLen == kFilesPerTask) flush();
  }
  flush();
}

void runTask(const Task& t, std::vector<Task>* more) {
  if (t.dir != nullptr) {
    listInto(*t.dir, more);
    return;
  }
  for (size_t i = 0; i < t.count; ++i) {
    t.files[i].searchable = !hasInvalidLine(t.files[i].path, t.files[i].size);
  }
}

void walkWorker(Walk& w) {
  std::vector<Task> more;
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&] { return !w.tasks.empty() || w.unfinished == 0; });
    if (w.tasks.empty()) return;
    Task t = w.tasks.front();
    w.tasks.pop_front();
    lock.unlock();
    more.clear();
    runTask(t, &more);
    lock.lock();
    // Directories first, so that the tree opens up while files are read.
    for (const Task& m : more) {
      if (m.dir) {
        w.tasks.push_front(m);
      } else {
        w.tasks.push_back(m);
      }
    }
    w.unfinished += more.size();
    if (--w.unfinished == 0 || !more.empty()) w.wake.notify_all();
  }
}

void collect(Node& node, std::vector<std::string>* out,
             std::vector<int64_t>* sizes) {
  for (Child& c : node.children) {
    if (c.dir) {
      collect(*c.dir, out, sizes);
    } else if (c.searchable) {
      out->push_back(std::move(c.path));
      if (sizes) sizes->push_back(c.size);
    }
  }
}

size_t walkThreads() { return std::clamp<size_t>(usableCores(), 2, 12); }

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
  return hasInvalidLine(path, -1);
}

std::vector<std::string> DirToArray(const std::string& dir,
                                    std::vector<int64_t>* sizes) {
  Node root;
  root.path = dir;
  Walk w;
  w.tasks.push_back({&root, nullptr, 0});
  w.unfinished = 1;
  runThreads(walkThreads(), [&] { walkWorker(w); });
  std::vector<std::string> out;
  if (sizes) sizes->clear();
  collect(root, &out, sizes);
  return out;
}

}  // namespace file
