// The streaming walk. Tested by tests/walk_test.cc.
//
// One lock guards the walk. A cursor goes through the listed part of the
// tree in list order and puts each file it passes into a ring, numbered;
// threads take files from the front of the ring, or list a directory: the
// one the cursor waits for, else one ahead of it, the first in list order
// first. So a file is handed out in order once its directory is listed,
// and there is one short hold of the lock per file and per directory.
// A directory listed ahead is handed back without the lock, and its thread
// goes on down through the first subdirectory of each it lists: on a busy
// machine the directory the cursor waits for is never held up by a lock
// holder the system has preempted.
//
// A directory keeps its descriptor while its files or subdirectories are
// still to be opened. Past a depth window the cursor lets go of its
// ancestors' descriptors and reopens each on the way back, through ".." or
// else by name from the nearest ancestor still open, checking at each step
// that it is the same directory, so that depth costs no descriptors, paths
// may be longer than the system's limit, and a directory moved away takes
// only its own entries with it.
//
// The walk's directories draw on a budget of descriptors, counted once from
// the limit after two for each thread are set aside (its file and a
// temporary file). A directory that finds none free waits: the walk first
// lets go of what it holds for later (directories listed ahead, ancestors),
// and the threads give theirs back as they take the next file.
#include "file/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "file/dir_entries.h"
#include "lines.h"
#include "log.h"
#include "parallel.h"

namespace file {

struct DirBudget {
  std::atomic<long> free{0};
  std::atomic<int> waiting{0};     // threads in a wait: only they need a call
  std::atomic<uint64_t> given{0};  // descriptors given back so far
  std::mutex mu;
  std::condition_variable cv;

  bool take() {
    long n = free.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void give() {
    free.fetch_add(1);
    given.fetch_add(1);
    if (waiting.load() == 0) return;
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // Until the budget has a descriptor, or a short while: one may also come
  // free outside the budget's count (another process's, where the system's
  // table was full).
  void wait() {
    sleepUntil([&] { return free.load() > 0; });
  }
  // After the system refused a descriptor the budget had: until one is
  // given back or a short while has passed, whatever the budget says.
  void waitAfterRefusal() {
    const uint64_t seen = given.load();
    sleepUntil([&] { return given.load() != seen; });
  }

 private:
  template <typename Done>
  void sleepUntil(Done done) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait_for(lock, std::chrono::milliseconds(10), done);
    --waiting;
  }
};

namespace {

// Directories the cursor itself may need open at once: the one it is in
// and the one it opens next. Listing ahead leaves these to it.
constexpr long kCursorDescriptors = 2;

// Besides the walk's: the file a thread searches, and its held report's
// temporary file.
constexpr size_t kThreadDescriptors = 2;

// A descriptor the system keeps refusing although the budget has one (its
// own table is full) is waited for this long, trying again each time one
// is given back or 10 ms have passed, before what it was for is given up,
// and the run reported.
constexpr std::chrono::seconds kRefusalPatience{10};

bool outOfPatience(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since >= kRefusalPatience;
}

// A file or directory that could not be had for want of a descriptor.
std::atomic<bool> descriptorLoss{false};

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

enum class State : uint8_t { Pending, Listing, Listed, Failed };

struct WalkDir;

struct Entry {
  std::string name;
  std::shared_ptr<WalkDir> dir;  // for directories, until the cursor enters
};

// A directory's place in list order, as far down as kPlaceLevels: its
// index among its parent's entries, plus one, at each level from the top,
// so that the order of places is the order of the arrays. Deeper
// directories under one ancestor compare by depth alone: the place only
// decides what is listed ahead first, never what is printed.
constexpr size_t kPlaceLevels = 12;
struct Place {
  std::array<uint32_t, kPlaceLevels> index{};
  uint32_t depth = 0;
  bool operator<(const Place& o) const {
    return index != o.index ? index < o.index : depth < o.depth;
  }
};

// A directory. Its listing writes `entries` and the status without the
// lock, before its state says Listed; everything else is read and changed
// under the lock.
struct WalkDir {
  std::string path;
  Place place;
  const WalkDir* parent = nullptr;
  std::string_view name;  // in the parent's entry
  State state = State::Pending;
  bool ahead = false;            // listed before the cursor asked for it
  bool gone = false;             // moved away or replaced since it was listed
  std::shared_ptr<OpenDir> dir;  // while entries are still to be opened
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Entry> entries;
};

struct Task {
  Place place;
  std::weak_ptr<WalkDir> node;
};

bool later(const Task& a, const Task& b) { return b.place < a.place; }

void addTask(std::vector<Task>& tasks, const std::shared_ptr<WalkDir>& node) {
  tasks.push_back({node->place, node});
  std::push_heap(tasks.begin(), tasks.end(), later);
}

void dropTask(std::vector<Task>& tasks) {
  std::pop_heap(tasks.begin(), tasks.end(), later);
  tasks.pop_back();
}

struct Frame {
  std::shared_ptr<WalkDir> node;
  size_t next = 0;         // the entry the cursor reaches next
  size_t firstPassed = 0;  // files passed before it
};

// A file the cursor passed: entry `entry` of `node`, which is kept until
// every file it put into the ring has been taken.
struct Passed {
  std::shared_ptr<OpenDir> dir;
  const WalkDir* node = nullptr;
  size_t entry = 0;
};

// The file the cursor passed, as the caller sees it.
void take(Passed& p, ListedFile& f) {
  const std::string& name = p.node->entries[p.entry].name;
  f.path = ChildPath(p.node->path, name);
  f.nameBytes = name.size();
  f.dir = std::move(p.dir);
}

// A bounded ring of files, filled in list order under the walk's lock and
// emptied by the threads without it (Vyukov's bounded queue): a cell's
// sequence number says whether it is free for a place or filled for it, so
// a file costs one compare-and-swap to take. The place a file is taken
// from is its place in list order.
class FileRing {
 public:
  explicit FileRing(size_t cells) : cells_(new Cell[cells]), mask_(cells - 1) {
    for (size_t i = 0; i < cells; ++i) cells_[i].seq.store(i);
  }

  // Producer side, under the walk's lock.
  bool full() const {
    size_t pos = tail_.load(std::memory_order_relaxed);
    return cells_[pos & mask_].seq.load(std::memory_order_acquire) != pos;
  }
  void push(Passed&& f) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell& c = cells_[pos & mask_];
    c.file = std::move(f);
    c.seq.store(pos + 1, std::memory_order_release);
    tail_.store(pos + 1, std::memory_order_release);
  }

  // Takes the first file, made what the caller sees before its cell is let
  // go of: until then, the cell keeps its directory's names.
  bool pop(ListedFile& f, size_t& place) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      size_t seq = c->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1,
                                        std::memory_order_relaxed)) {
          break;
        }
      } else if (diff < 0) {
        return false;  // not filled yet
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    take(c->file, f);
    c->file = Passed();
    c->seq.store(pos + mask_ + 1, std::memory_order_release);
    place = pos;
    return true;
  }

  // Files filled and not yet taken, as far as this thread can tell.
  size_t size() const {
    size_t tail = tail_.load(std::memory_order_acquire);
    size_t head = head_.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }
  size_t capacity() const { return mask_ + 1; }
  // Every place before this one has been taken and let go of.
  size_t released() const {
    size_t tail = tail_.load(std::memory_order_relaxed);
    return tail > mask_ ? tail - mask_ - 1 : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    Passed file;
  };
  std::unique_ptr<Cell[]> cells_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

// Threads listing ahead of the cursor at once, while there are files to
// search: enough to keep ahead of ten searching threads where a directory
// holds a few files, few enough to leave the searching alone.
constexpr size_t kListers = 2;

// A directory listed ahead, handed to the walk without waiting for its
// lock: whoever holds the lock next takes it in, before the cursor moves.
struct Listed {
  std::shared_ptr<WalkDir> node;
  State end;            // Pending where no descriptor could be had for it
  bool goesOn = false;  // its first subdirectory is being listed after it
  Listed* next = nullptr;
};

struct Walk {
  std::mutex mu;
  std::condition_variable wake;
  // Threads waiting for work: changed under the lock, read without it by a
  // thread handing over a listing.
  std::atomic<size_t> idle{0};
  std::atomic<Listed*> listed{nullptr};
  // Directories to list, a heap whose front is the first in list order:
  // the part of the tree the cursor reaches next. Weak: a directory the
  // cursor listed itself and has left is not kept.
  std::vector<Task> tasks;
  // Directories the cursor has left, kept while the ring may still name
  // their files, each with the place after its last file.
  std::deque<std::pair<size_t, std::shared_ptr<WalkDir>>> left;
  size_t passed = 0;  // files put into the ring
  // Listed ahead, not yet entered by the cursor, and their entries: changed
  // under the lock, but for a listing that goes on down, which counts its
  // directories as it claims and lists them.
  std::atomic<size_t> ahead{0};
  std::atomic<size_t> aheadEntries{0};
  size_t maxAheadEntries = 0;
  size_t listing = 0;  // threads listing ahead now
  size_t maxAhead = 0;
  std::vector<Frame> frames;  // the cursor: the path to where it is
  size_t window = 0;
  explicit Walk(size_t ringCells) : ring(ringCells) {}
  FileRing ring;  // files passed, not yet handed out
  // Whether a thread should list a directory ahead: read without the lock.
  std::atomic<bool> listAhead{false};
  bool over = false;
  size_t threads = 0;  // started or to start
  std::vector<Thread> pool;
  const std::function<void(const NextFile&)>* body = nullptr;
  DirBudget budget;
  std::string top;  // the directory argument, to reopen the top by
  // The cursor stopped for want of a descriptor; `shortRetries` counts how
  // often in a row while the budget had one, since `refusedSince`.
  bool cursorShort = false;
  int shortRetries = 0;
  std::chrono::steady_clock::time_point refusedSince;
};

// The soft descriptor limit (main has raised it towards the hard one).
size_t descriptorLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return 1024;
  }
  return static_cast<size_t>(lim.rlim_cur);
}

// The descriptors this process has open below the limit (those above take
// no number a new one could have): standard ones, and any inherited.
size_t openDescriptors(size_t limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    size_t n = 0;
    while (const struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      n += fd != dirfd(d) && static_cast<size_t>(fd) < limit;
    }
    closedir(d);
    return n;
  }
  size_t n = 0;
  for (int fd = 0; fd < static_cast<int>(std::min<size_t>(limit, 4096)); ++fd) {
    n += fcntl(fd, F_GETFD) >= 0;
  }
  return n;
}

// How an opening that failed for want of a descriptor failed.
enum class Short { No, Budget, System };

// Opens name in the directory dirFd as a directory, never through a link
// unless `follow` (the top may be one), with a descriptor from the budget:
// -1 where it can't, with *why saying whether a descriptor was wanting
// (errno says what else).
int openDir(DirBudget& budget, int dirFd, std::string_view name, Short* why,
            bool follow = false) {
  *why = Short::No;
  if (!budget.take()) {
    *why = Short::Budget;
    return -1;
  }
  std::string n(name);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = openat(dirFd, n.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    budget.give();
    if (outOfDescriptors(err)) *why = Short::System;
    errno = err;
  }
  return fd;
}

// The entries of the open directory fd, as ListFiles reads them.
bool readEntries(int fd, std::vector<Entry>* entries) {
  std::vector<DirEntry> found;
  if (!ReadDirEntries(fd, &found)) return false;
  entries->reserve(found.size());
  for (DirEntry& d : found) {
    Entry& e = entries->emplace_back();
    e.name = std::move(d.name);
    if (d.isDir) e.dir = std::make_shared<WalkDir>();
  }
  return true;
}

// Lists node from its open descriptor fd (taken over, with its share of
// the budget): the state it ends in. Runs without the lock: nothing else
// touches a node's entries while it is being listed.
State list(WalkDir& node, int fd, DirBudget& budget) {
  if (fd < 0) return State::Failed;
  auto dir = std::make_shared<OpenDir>(fd, &budget);
  struct stat st;
  if (fstat(fd, &st) != 0 || !readEntries(fd, &node.entries)) {
    node.entries.clear();
    return State::Failed;
  }
  node.dev = st.st_dev;
  node.ino = st.st_ino;
  node.dir = std::move(dir);
  for (size_t i = 0; i < node.entries.size(); ++i) {
    Entry& e = node.entries[i];
    if (!e.dir) continue;
    e.dir->path = ChildPath(node.path, e.name);
    e.dir->place = node.place;
    e.dir->place.depth = node.place.depth + 1;
    if (node.place.depth < kPlaceLevels) {
      e.dir->place.index[node.place.depth] = static_cast<uint32_t>(i) + 1;
    }
    e.dir->parent = &node;
    e.dir->name = e.name;
  }
  return State::Listed;
}

// A descriptor the system refused although the budget had one: waited for
// again, up to a bound; true when what it was for is to be given up.
bool givingUp(Walk& w) {
  if (w.shortRetries++ == 0) w.refusedSince = std::chrono::steady_clock::now();
  if (!outOfPatience(w.refusedSince)) return false;
  w.shortRetries = 0;
  descriptorLoss = true;
  return true;
}

void addSubdirectories(Walk& w, WalkDir& node) {
  for (Entry& e : node.entries) {
    if (e.dir) addTask(w.tasks, e.dir);
  }
}

// Lists node, the directory the cursor waits for, a subdirectory of one
// that is still open, with the lock released meanwhile; then queues its
// subdirectories. False, with node still to be listed, where no descriptor
// could be had for it.
bool listChild(Walk& w, std::unique_lock<std::mutex>& lock, WalkDir& node) {
  std::shared_ptr<OpenDir> parent = node.parent->dir;
  node.state = State::Listing;
  lock.unlock();
  Short why;
  int fd = openDir(w.budget, parent->fd, node.name, &why);
  bool shortOf = why != Short::No;
  State end = shortOf ? State::Pending : list(node, fd, w.budget);
  parent.reset();
  lock = lockSpinning(w.mu);
  if (shortOf) {
    bool lost = why == Short::System && givingUp(w);
    node.state = lost ? State::Failed : State::Pending;
    return lost;
  }
  w.shortRetries = 0;
  node.state = end;
  addSubdirectories(w, node);
  return true;
}

// Takes in the directories listed ahead and handed over since, in the order
// they were handed over: a directory before the subdirectory listed after
// it.
void takeListed(Walk& w) {
  Listed* first = nullptr;
  for (Listed* l = w.listed.exchange(nullptr); l;) {
    Listed* next = l->next;
    l->next = first;
    first = l;
    l = next;
  }
  while (first) {
    WalkDir& node = *first->node;
    --w.listing;
    if (first->end == State::Pending) {
      // Left to the cursor, which waits for a descriptor.
      --w.ahead;
      node.ahead = false;
      node.state = State::Pending;
    } else {
      w.shortRetries = 0;
      node.state = first->end;
      addSubdirectories(w, node);
      if (first->goesOn) ++w.listing;
    }
    delete std::exchange(first, first->next);
  }
}

bool sameDir(int fd, const WalkDir& node) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == node.dev && st.st_ino == node.ino;
}

// Reopens the node of a frame the window let go of through ".." of its
// child, which is still open, if the budget has a descriptor for it and it
// is the same directory as before; else it stays closed, for reopen.
void reopenThroughChild(Walk& w, WalkDir& node, const WalkDir& child) {
  Short why;
  int fd = openDir(w.budget, child.dir->fd, "..", &why);
  if (fd < 0) return;
  auto dir = std::make_shared<OpenDir>(fd, &w.budget);
  if (sameDir(fd, node)) node.dir = std::move(dir);
}

enum class Reopened { Open, Waiting, Refused, Gone };

// Reopens the cursor's directory, which the walk let go of: by name from
// the nearest ancestor still open (or the top, by the directory argument),
// checking at each step that it is the directory listed. Gone where a step
// is missing or another directory: the directory moved away, with what is
// below it.
Reopened reopen(Walk& w) {
  size_t k = w.frames.size() - 1;
  size_t from = k;
  while (from > 0 && !w.frames[from - 1].node->dir) --from;
  std::shared_ptr<OpenDir> at;
  if (from > 0) at = w.frames[from - 1].node->dir;
  for (size_t i = from; i <= k; ++i) {
    WalkDir& step = *w.frames[i].node;
    Short why;
    int fd = i == 0 ? openDir(w.budget, AT_FDCWD, w.top, &why, true)
                    : openDir(w.budget, at->fd, step.name, &why);
    if (fd < 0) {
      return why == Short::Budget   ? Reopened::Waiting
             : why == Short::System ? Reopened::Refused
                                    : Reopened::Gone;
    }
    at = std::make_shared<OpenDir>(fd, &w.budget);
    if (!sameDir(fd, step)) return Reopened::Gone;
  }
  w.frames[k].node->dir = std::move(at);
  return Reopened::Open;
}

// The cursor is short of descriptors: lets go of those the walk holds for
// later, the directories listed ahead and the cursor's ancestors; each is
// reopened when the cursor comes to it.
void shed(Walk& w) {
  // What is listed ahead hangs below the entries the cursor has yet to
  // reach, in the frames' directories.
  std::vector<WalkDir*> below;
  for (Frame& f : w.frames) {
    for (size_t i = f.next; i < f.node->entries.size(); ++i) {
      if (WalkDir* c = f.node->entries[i].dir.get()) below.push_back(c);
    }
  }
  while (!below.empty()) {
    WalkDir* n = below.back();
    below.pop_back();
    // One still being listed is not ours to touch yet.
    if (n->state != State::Listed) continue;
    n->dir.reset();
    for (Entry& e : n->entries) {
      if (e.dir) below.push_back(e.dir.get());
    }
  }
  for (size_t i = 0; i + 1 < w.frames.size(); ++i) {
    w.frames[i].node->dir.reset();
  }
}

// Moves the cursor on, putting the files it passes into the ring, until
// the ring is full, the tree is done, or it reaches a directory not yet
// listed, which it returns.
WalkDir* advance(Walk& w) {
  w.cursorShort = false;
  while (!w.frames.empty() && !w.ring.full()) {
    Frame& f = w.frames.back();
    WalkDir& n = *f.node;
    if (f.next == n.entries.size()) {
      if (w.frames.size() > 1) {
        Frame& up = w.frames[w.frames.size() - 2];
        // Even one with nothing left to give: its own parent may have.
        if (!up.node->dir && n.dir) reopenThroughChild(w, *up.node, n);
      }
      n.dir.reset();
      if (w.passed > f.firstPassed) {
        w.left.emplace_back(w.passed, std::move(f.node));
      }
      w.frames.pop_back();
      while (!w.left.empty() && w.left.front().first <= w.ring.released()) {
        w.left.pop_front();
      }
      continue;
    }
    if (!n.dir && !n.gone) {
      Reopened r = reopen(w);
      if (r == Reopened::Waiting || (r == Reopened::Refused && !givingUp(w))) {
        w.cursorShort = true;
        return nullptr;
      }
      if (r != Reopened::Refused) w.shortRetries = 0;
      n.gone = r != Reopened::Open;
    }
    Entry& e = n.entries[f.next];
    if (!e.dir) {
      ++f.next;
      if (n.dir) {
        w.ring.push({n.dir, &n, f.next - 1});
        ++w.passed;
      }
      continue;
    }
    WalkDir& c = *e.dir;
    // A directory moved away lists nothing more here.
    if (c.state == State::Pending && !n.dir) c.state = State::Failed;
    if (c.state == State::Pending || c.state == State::Listing) return &c;
    ++f.next;
    if (c.ahead) {
      --w.ahead;
      w.aheadEntries -= c.entries.size();
    }
    std::shared_ptr<WalkDir> child = std::move(e.dir);
    if (c.state == State::Failed) continue;
    if (w.frames.size() >= w.window) {
      w.frames[w.frames.size() - w.window].node->dir.reset();
    }
    w.frames.push_back({std::move(child), 0, w.passed});
  }
  return nullptr;
}

// The first directory to list ahead of the cursor, if the bound allows;
// those the cursor has passed or can't reach are dropped on the way.
WalkDir* taskAhead(Walk& w) {
  while (!w.tasks.empty()) {
    // A directory still to be listed is held by its parent's entry.
    std::shared_ptr<WalkDir> top = w.tasks.front().node.lock();
    if (top && top->state == State::Pending && top->parent->dir) {
      bool room =
          w.ahead < w.maxAhead && w.aheadEntries < w.maxAheadEntries &&
          w.budget.free.load(std::memory_order_relaxed) > kCursorDescriptors;
      return room ? top.get() : nullptr;
    }
    dropTask(w.tasks);
  }
  return nullptr;
}

void startThread(Walk& w);
WalkDir* settle(Walk& w);

// Hands a listing over to the walk.
void handOver(Walk& w, Listed* l) {
  const bool goesOn = l->goesOn;
  l->next = w.listed.load();
  while (!w.listed.compare_exchange_weak(l->next, l)) {
  }
  // Either a thread about to wait sees it, or this sees that thread.
  if (w.idle.load() > 0) {
    std::unique_lock lock = lockSpinning(w.mu);
    settle(w);
    // This thread lists on before it takes a file.
    if (goesOn && w.ring.size() > 0) w.wake.notify_one();
  }
}

// Lists node ahead of the cursor from its parent's descriptor and hands it
// over, then goes on down through the first subdirectory of each directory
// listed: the cursor comes to it next, and no other thread can know of it
// before the directory is handed over, so it is claimed then. None of this
// holds the lock: the directory the cursor waits for never waits for a
// holder the system has preempted, nor behind the threads that want the
// lock because the cursor waits.
void listAheadFrom(Walk& w, std::shared_ptr<WalkDir> node,
                   std::shared_ptr<OpenDir> parent) {
  while (node) {
    Short why;
    int fd = openDir(w.budget, parent->fd, node->name, &why);
    parent.reset();
    Listed* l = new Listed{node, State::Pending};
    node.reset();
    if (why == Short::No) l->end = list(*l->node, fd, w.budget);
    std::vector<Entry>& entries = l->node->entries;
    w.aheadEntries += entries.size();
    auto sub = std::find_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.dir != nullptr; });
    // Within the bounds of what is listed ahead, however deep it goes.
    if (sub != entries.end() && l->end == State::Listed &&
        w.budget.free.load(std::memory_order_relaxed) > kCursorDescriptors &&
        w.ahead.load() < w.maxAhead &&
        w.aheadEntries.load() < w.maxAheadEntries) {
      ++w.ahead;
      node = sub->dir;
      node->state = State::Listing;
      node->ahead = true;
      parent = l->node->dir;
      l->goesOn = true;
    }
    handOver(w, l);
  }
}

// After a change under the lock: moves the cursor on, says whether a thread
// should list ahead, and wakes or starts a thread where there is work for
// more than the one that holds the lock. Takes in the listings handed over
// first. Returns the directory the cursor waits for, if any.
WalkDir* settle(Walk& w) {
  takeListed(w);
  WalkDir* waitedFor = advance(w);
  WalkDir* task = taskAhead(w);
  w.listAhead.store(task && w.listing < kListers, std::memory_order_relaxed);
  const size_t work = w.ring.size() + (task ? 1 : 0);
  if (work > 1) {
    if (w.idle > 0) {
      w.wake.notify_one();
    } else {
      // As many threads as there is work for, at once: in a flat directory
      // nothing else calls this often enough to start them one by one.
      // A thread the system refuses lowers w.threads.
      while (w.pool.size() < std::min(w.threads, work - 1)) startThread(w);
    }
  }
  return waitedFor;
}

// Lists the first directory ahead of the cursor, if there is one, and those
// below it that the cursor comes to next, with the lock released.
void listFirstAhead(Walk& w, std::unique_lock<std::mutex>& lock) {
  if (!taskAhead(w)) return;
  std::shared_ptr<WalkDir> node = w.tasks.front().node.lock();
  dropTask(w.tasks);
  std::shared_ptr<OpenDir> parent = node->parent->dir;
  node->state = State::Listing;
  node->ahead = true;
  ++w.ahead;
  ++w.listing;
  lock.unlock();
  listAheadFrom(w, std::move(node), std::move(parent));
}

// The cursor can't go on until a descriptor is given back.
void waitForDescriptor(Walk& w, std::unique_lock<std::mutex>& lock) {
  shed(w);
  const bool refused = w.shortRetries > 0;  // by the system, not the budget
  lock.unlock();
  if (refused) {
    w.budget.waitAfterRefusal();
  } else {
    w.budget.wait();
  }
}

bool nextFile(Walk& w, ListedFile& f, size_t& index) {
  // The file before is done with; its directory may be the descriptor the
  // cursor waits for.
  f.dir.reset();
  for (;;) {
    if (w.listAhead.load(std::memory_order_relaxed) && w.mu.try_lock()) {
      std::unique_lock lock(w.mu, std::adopt_lock);
      if (w.listing < kListers) listFirstAhead(w, lock);
      if (lock.owns_lock()) settle(w);
    }
    if (w.ring.pop(f, index)) {
      // Below half, the cursor moves on, unless another thread is at it.
      if (w.ring.size() < w.ring.capacity() / 2 && w.mu.try_lock()) {
        std::unique_lock lock(w.mu, std::adopt_lock);
        settle(w);
      }
      return true;
    }
    std::unique_lock lock = lockSpinning(w.mu);
    WalkDir* waitedFor = settle(w);
    if (w.ring.size() > 0) continue;
    if (w.cursorShort) {
      waitForDescriptor(w, lock);
      continue;
    }
    if (waitedFor && waitedFor->state == State::Pending) {
      if (!listChild(w, lock, *waitedFor)) {
        waitForDescriptor(w, lock);
        continue;
      }
      settle(w);
      continue;
    }
    if (taskAhead(w)) {
      listFirstAhead(w, lock);
      continue;
    }
    if (w.frames.empty()) {
      if (!w.over) w.wake.notify_all();
      w.over = true;
      return false;
    }
    ++w.idle;
    // A listing handed over since settle is taken in instead.
    if (w.listed.load() == nullptr) w.wake.wait(lock);
    --w.idle;
  }
}

void runBody(Walk& w) {
  NextFile next = [&w](ListedFile& f, size_t& index) {
    return nextFile(w, f, index);
  };
  (*w.body)(next);
}

void startThread(Walk& w) {
  Thread& t = w.pool.emplace_back();
  if (!t.start([&w] { runBody(w); })) {
    w.pool.pop_back();
    w.threads = w.pool.size();  // the system gives no more: go on with these
  }
}

}  // namespace

OpenDir::~OpenDir() {
  close(fd);
  budget->give();
}

int OpenListedFile(const ListedFile& f, struct stat* st) {
  const char* name = f.path.c_str() + f.path.size() - f.nameBytes;
  int fd;
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    fd = openat(f.dir->fd, name,
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || !outOfDescriptors(errno)) break;
    // Each thread has its descriptor set aside: only a full system table,
    // or one taken from outside, ends here.
    if (outOfPatience(since)) {
      descriptorLoss = true;
      return -1;
    }
    f.dir->budget->waitAfterRefusal();
  }
  if (fd < 0) return -1;
  // Swapped since the listing: only a regular file is what it said.
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WalkInParallel(const std::string& dir, size_t threads,
                    const std::function<void(const NextFile& next)>& body) {
  descriptorLoss = false;
  const size_t limit = descriptorLimit();
  const size_t used = openDescriptors(limit);
  const size_t room = limit > used ? limit - used : 0;
  size_t fit = room > kCursorDescriptors
                   ? (room - kCursorDescriptors) / kThreadDescriptors
                   : 0;
  threads = std::min(std::max<size_t>(threads, 1), fit);
  if (threads == 0) {
    size_t need = used + kCursorDescriptors + kThreadDescriptors;
    logLine(dir + ": " + errnoText(EMFILE) +
            " (the search needs a descriptor limit of at least " +
            std::to_string(need) + "; it is " + std::to_string(limit) + ")");
    return false;
  }
  const size_t budget = room - threads * kThreadDescriptors;
  size_t ringCells = 2;
  while (ringCells * 2 <= std::min<size_t>(budget / 4, 256)) ringCells *= 2;
  Walk w(ringCells);
  w.budget.free = static_cast<long>(budget);
  w.top = dir;
  w.window = std::clamp<size_t>(budget / 8, 2, 64);
  w.maxAhead = std::clamp<size_t>(budget / 2, 2, 4096);
  w.maxAheadEntries = 1 << 14;
  w.threads = threads;

  // The top directory may itself be a link; only what is below it is not
  // followed.
  auto root = std::make_shared<WalkDir>();
  root->path = dir;
  Short why;
  int fd = openDir(w.budget, AT_FDCWD, dir, &why, true);
  if (list(*root, fd, w.budget) != State::Listed) return true;
  root->state = State::Listed;

  // The descriptor table grows as descriptors are taken, and growing it
  // once threads run waits for every other core (RCU): grow it now to what
  // the walk and the threads may hold.
  size_t most = std::min(
      limit - 1, used + w.window + w.maxAhead + ringCells + 4 * threads);
  // F_DUPFD takes the first free number from there: an inherited
  // descriptor that sits on it stays open.
  if (most > 64) {
    int grown = fcntl(root->dir->fd, F_DUPFD_CLOEXEC, static_cast<int>(most));
    if (grown >= 0) close(grown);
  }
  for (Entry& e : root->entries) {
    if (e.dir) addTask(w.tasks, e.dir);
  }
  w.frames.push_back({std::move(root), 0, 0});
  w.body = &body;
  w.threads -= 1;  // the calling thread is one of them
  runBody(w);
  std::unique_lock lock(w.mu);
  // No thread starts once the walk is over, and it is over: body returned.
  while (!w.pool.empty()) {
    Thread t = std::move(w.pool.back());
    w.pool.pop_back();
    lock.unlock();
    t.join();
    lock.lock();
  }
  takeListed(w);
  if (descriptorLoss) {
    logLine(dir + ": " + errnoText(EMFILE) + " (files were left unsearched)");
    return false;
  }
  return true;
}

}  // namespace file
