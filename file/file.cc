// The file package. Tested by tests/file_test.cc.
#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "errors.h"
#include "file/dir_entries.h"
#include "lines.h"
#include "log.h"
#include "parallel.h"
#include "tuning.h"
#include "utf8.h"

namespace file {
namespace {

void logFailure(const char* query, const std::string& path, int err) {
  logLine(std::string(query) + " " + path + ": " + errnoText(err));
}

// Whether the lines the line reader delivers from fd hold invalid UTF-8.
// The unfinished last line waits for its LF (or EOF) and is never checked
// when it turns out too long.
bool readInvalidLine(int fd) {
  thread_local std::unique_ptr<char[]> buf(
      new char[tuning.classifyPiece + kMaxLineBytes]);
  char* p = buf.get();
  size_t carry = 0;  // the unfinished line at the start of buf
  for (;;) {
    size_t room = tuning.classifyPiece + kMaxLineBytes - carry;
    ssize_t got = read(fd, p + carry, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return !LinesAreText(p, carry);  // EOF or read error
    size_t len = carry + static_cast<size_t>(got);
    size_t from = 0;
    if (findLongLine(p, len, &from)) return !LinesAreText(p, from);
    const void* lf = memrchr(p + from, '\n', len - from);
    size_t done = lf ? static_cast<const char*>(lf) - p + 1 : 0;
    if (!LinesAreText(p, done)) return true;
    carry = len - done;
    std::memmove(p, p + done, carry);
  }
}

// Whether the regular file at path must not be searched: it can't be opened
// or holds a line that is not UTF-8.
bool hasInvalidLine(const std::string& path) {
  // O_NONBLOCK: a named pipe swapped in since the listing must not hang us.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  bool invalid = readInvalidLine(fd);
  close(fd);
  return invalid;
}

// The entries of dir; false when the listing fails.
bool listDir(const std::string& dir, std::vector<DirEntry>* entries) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadDirEntries(fd, entries);
  close(fd);
  if (!ok) entries->clear();
  return ok;
}

// The walk runs on a pool: listing a directory queues its subdirectories;
// the list is then assembled in walk order.
struct ListedDir;

struct Child {
  std::string path;
  std::unique_ptr<ListedDir> dir;  // for directories; null for regular files
};

struct ListedDir {
  std::string path;
  std::vector<Child> children;
};

struct Listing {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<ListedDir*> tasks;
  size_t unfinished = 0;  // queued or running
};

void listInto(ListedDir& node, std::vector<ListedDir*>* more) {
  std::vector<DirEntry> entries;
  if (!listDir(node.path, &entries)) return;
  node.children.reserve(entries.size());
  for (DirEntry& e : entries) {
    Child& c = node.children.emplace_back();
    c.path = ChildPath(node.path, e.name);
    if (e.isDir) {
      c.dir = std::make_unique<ListedDir>();
      c.dir->path = c.path;
      more->push_back(c.dir.get());
    }
  }
}

void walkWorker(Listing& w) {
  std::vector<ListedDir*> more;
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&] { return !w.tasks.empty() || w.unfinished == 0; });
    if (w.tasks.empty()) return;
    ListedDir* dir = w.tasks.front();
    w.tasks.pop_front();
    lock.unlock();
    more.clear();
    listInto(*dir, &more);
    lock.lock();
    for (ListedDir* m : more) w.tasks.push_back(m);
    w.unfinished += more.size();
    if (--w.unfinished == 0 || !more.empty()) w.wake.notify_all();
  }
}

void collect(ListedDir& node, std::vector<std::string>* out) {
  for (Child& c : node.children) {
    if (c.dir) {
      collect(*c.dir, out);
    } else {
      out->push_back(std::move(c.path));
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
  return hasInvalidLine(path);
}

bool LinesAreText(const char* p, size_t n) { return validUtf8(p, n); }

std::vector<std::string> ListFiles(const std::string& dir) {
  ListedDir root;
  root.path = dir;
  Listing w;
  w.tasks.push_back(&root);
  w.unfinished = 1;
  runThreads(walkThreads(), [&] { walkWorker(w); });
  std::vector<std::string> out;
  collect(root, &out);
  return out;
}

std::vector<std::string> DirToArray(const std::string& dir) {
  std::vector<std::string> files = ListFiles(dir);
  std::vector<char> searchable(files.size());
  std::atomic<size_t> next{0};
  runThreads(std::min(walkThreads(), files.size()), [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      searchable[i] = !hasInvalidLine(files[i]);
    }
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (searchable[i]) out.push_back(std::move(files[i]));
  }
  return out;
}

}  // namespace file
