// The streaming walk's scheduling: the threads, listing ahead, the hand-over
// and WalkInParallel. Tested by tests/walk_test.cc.
//
// One lock guards the walk. A cursor (walk_tree.h) goes through the listed
// part of the tree in list order and puts each file it passes into a ring,
// numbered; threads take files from the front of the ring, or list a
// directory: the one the cursor waits for, else one ahead of it, the first
// in list order first. So a file is handed out in order once its directory
// is listed, and there is one short hold of the lock per file and per
// directory. A directory listed ahead is handed back without the lock, and
// its thread goes on down through the first subdirectory of each it lists:
// on a busy machine the directory the cursor waits for is never held up by
// a lock holder the system has preempted. Directories draw their
// descriptors from a budget (dir_budget.h).
#include "file/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "file/dir_budget.h"
#include "file/dir_entries.h"
#include "file/direct_calls.h"
#include "file/read_ahead.h"
#include "file/walk_tree.h"
#include "log.h"
#include "parallel.h"
#include "tuning.h"

namespace file {

namespace {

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

// A directory listed ahead, handed to the walk without waiting for its
// lock: whoever holds the lock next takes it in, before the cursor moves.
struct AheadListing {
  std::shared_ptr<WalkDir> node;
  State end;            // Pending where no descriptor could be had for it
  bool goesOn = false;  // its first subdirectory is being listed after it
  AheadListing* next = nullptr;
};

struct Walk : Cursor {
  Walk(size_t cells, std::unique_ptr<ReadAhead> ahead)
      : Cursor(cells), ownedAhead(std::move(ahead)) {
    readAhead = ownedAhead.get();
  }
  // A member, so that it is gone before the budget its directories draw on
  // (the Cursor's): they give their descriptors back to it.
  std::unique_ptr<ReadAhead> ownedAhead;
  std::mutex mu;
  std::condition_variable wake;
  // Threads waiting for work: changed under the lock, read without it by a
  // thread handing over a listing.
  std::atomic<size_t> idle{0};
  std::atomic<AheadListing*> listed{nullptr};
  // Directories to list, a heap whose front is the first in list order:
  // the part of the tree the cursor reaches next. Weak: a directory the
  // cursor listed itself and has left is not kept.
  std::vector<Task> tasks;
  // The bounds of what is listed ahead of the cursor (Cursor::ahead and
  // aheadEntries count it).
  size_t maxAhead = 0;
  size_t maxAheadEntries = 0;
  size_t listing = 0;  // threads listing ahead now
  // Whether a thread should list a directory ahead: read without the lock.
  std::atomic<bool> listAhead{false};
  bool over = false;
  size_t threads = 0;  // started or to start
  std::vector<Thread> pool;
  const std::function<void(const NextFile&)>* body = nullptr;
};

// The file the cursor passed, as the walk's caller sees it.
void handOut(Passed& p, ListedFile& f) {
  const std::string& name = p.node->entries[p.entry].name;
  f.path = ChildPath(p.node->path, name);
  f.nameBytes = name.size();
  f.dir = std::move(p.dir);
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
  State end = shortOf ? State::Pending : listOpenDir(node, fd, w.budget);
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
  AheadListing* first = nullptr;
  for (AheadListing* l = w.listed.exchange(nullptr); l;) {
    AheadListing* next = l->next;
    l->next = first;
    first = l;
    l = next;
  }
  while (first) {
    WalkDir& node = *first->node;
    --w.listing;
    if (first->end == State::Pending) {
      // Left to the cursor, which waits for a descriptor.
      --w.aheadDirs;
      node.listedAhead = false;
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
// The first directory to list ahead of the cursor, if the bound allows;
// those the cursor has passed or can't reach are dropped on the way.
WalkDir* taskAhead(Walk& w) {
  while (!w.tasks.empty()) {
    // A directory still to be listed is held by its parent's entry.
    std::shared_ptr<WalkDir> top = w.tasks.front().node.lock();
    if (top && top->state == State::Pending && top->parent->dir) {
      bool room =
          w.aheadDirs < w.maxAhead && w.aheadEntries < w.maxAheadEntries &&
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
void handOver(Walk& w, AheadListing* l) {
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
    AheadListing* l = new AheadListing{node, State::Pending};
    node.reset();
    if (why == Short::No) l->end = listOpenDir(*l->node, fd, w.budget);
    std::vector<Entry>& entries = l->node->entries;
    w.aheadEntries += entries.size();
    auto sub = std::find_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.dir != nullptr; });
    // Within the bounds of what is listed ahead, however deep it goes.
    if (sub != entries.end() && l->end == State::Listed &&
        w.budget.free.load(std::memory_order_relaxed) > kCursorDescriptors &&
        w.aheadDirs.load() < w.maxAhead &&
        w.aheadEntries.load() < w.maxAheadEntries) {
      ++w.aheadDirs;
      node = sub->dir;
      node->state = State::Listing;
      node->listedAhead = true;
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
  w.listAhead.store(task && w.listing < tuning.walkListers,
                    std::memory_order_relaxed);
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
  node->listedAhead = true;
  ++w.aheadDirs;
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
  if (f.dir) w.readAhead->noteRead(std::exchange(f.waited, false));
  f.dir.reset();
  for (;;) {
    if (w.listAhead.load(std::memory_order_relaxed) && w.mu.try_lock()) {
      std::unique_lock lock(w.mu, std::adopt_lock);
      if (w.listing < tuning.walkListers) listFirstAhead(w, lock);
      if (lock.owns_lock()) settle(w);
    }
    if (w.ring.pop([&f](Passed& p) { handOut(p, f); }, index)) {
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

int OpenListedFile(const ListedFile& f) {
  const char* name = f.path.c_str() + f.path.size() - f.nameBytes;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Not from the walk (a listing made beforehand): by its path.
  if (!f.dir) return OpenIn(AT_FDCWD, f.path.c_str(), flags);
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    int fd = OpenIn(f.dir->fd, name, flags);
    if (fd >= 0 || !outOfDescriptors(errno)) return fd;
    // Each thread has its descriptor set aside: only a full system table,
    // or one taken from outside, ends here.
    if (outOfPatience(since)) {
      descriptorLoss = true;
      return -1;
    }
    f.dir->budget->waitAfterRefusal();
  }
}

bool WalkInParallel(const std::string& dir, size_t threads,
                    const std::function<void(const NextFile& next)>& body) {
  descriptorLoss = false;
  size_t budget = 0;
  threads = threadsThatFit(dir, threads, &budget);
  if (threads == 0) return false;
  auto readAhead = std::make_unique<ReadAhead>(budget);
  size_t ringCells = 2;
  while (ringCells * 2 <= std::min(budget / 4, tuning.walkRingCells)) {
    ringCells *= 2;
  }
  Walk w(ringCells, std::move(readAhead));
  w.budget.free = static_cast<long>(budget);
  w.top = dir;
  w.window = std::clamp<size_t>(budget / 8, 2, tuning.walkWindow);
  w.maxAhead = std::clamp<size_t>(budget / 2, 2, tuning.walkMaxAhead);
  w.maxAheadEntries = tuning.walkMaxAheadEntries;
  w.threads = threads;

  // The top directory may itself be a link; only what is below it is not
  // followed.
  auto root = std::make_shared<WalkDir>();
  root->path = dir;
  Short why;
  int fd = openDir(w.budget, AT_FDCWD, dir, &why, true);
  int err = errno;
  if (listOpenDir(*root, fd, w.budget) != State::Listed) {
    // Nothing could be searched: no empty tree, which it would pass for.
    logLine((fd < 0 ? "open " : "read ") + dir + ": " +
            errnoText(fd < 0 ? err : errno));
    return false;
  }
  root->state = State::Listed;

  // Grown once threads run, the table would wait for every other core.
  growDescriptorTable(root->dir->fd,
                      w.window + w.maxAhead + ringCells + 4 * threads);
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
  w.ownedAhead->stop();  // its threads may have met a loss too
  if (descriptorLoss) {
    logLine(dir + ": " + errnoText(EMFILE) + " (files were left unsearched)");
    return false;
  }
  return true;
}

}  // namespace file
