// The walk's tree and its cursor. Tested by tests/walk_test.cc.
#include "file/walk_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/dir_entries.h"
#include "file/read_ahead.h"

namespace file {

namespace {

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

bool sameDir(int fd, const WalkDir& node) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == node.dev && st.st_ino == node.ino;
}

// Reopens the node of a frame the window let go of through ".." of its
// child, which is still open, if the budget has a descriptor for it and it
// is the same directory as before; else it stays closed, for reopen.
void reopenThroughChild(Cursor& cur, WalkDir& node, const WalkDir& child) {
  Short why;
  int fd = openDir(cur.budget, child.dir->fd, "..", &why);
  if (fd < 0) return;
  auto dir = std::make_shared<OpenDir>(fd, &cur.budget);
  if (sameDir(fd, node)) node.dir = std::move(dir);
}

enum class Reopened { Open, Waiting, Refused, Gone };

// Reopens the cursor's directory, which the walk let go of: by name from
// the nearest ancestor still open (or the top, by the directory argument),
// checking at each step that it is the directory listed. Gone where a step
// is missing or another directory: the directory moved away, with what is
// below it.
Reopened reopen(Cursor& cur) {
  size_t k = cur.frames.size() - 1;
  size_t from = k;
  while (from > 0 && !cur.frames[from - 1].node->dir) --from;
  std::shared_ptr<OpenDir> at;
  if (from > 0) at = cur.frames[from - 1].node->dir;
  for (size_t i = from; i <= k; ++i) {
    WalkDir& step = *cur.frames[i].node;
    Short why;
    int fd = i == 0 ? openDir(cur.budget, AT_FDCWD, cur.top, &why, true)
                    : openDir(cur.budget, at->fd, step.name, &why);
    if (fd < 0) {
      return why == Short::Budget   ? Reopened::Waiting
             : why == Short::System ? Reopened::Refused
                                    : Reopened::Gone;
    }
    at = std::make_shared<OpenDir>(fd, &cur.budget);
    if (!sameDir(fd, step)) return Reopened::Gone;
  }
  cur.frames[k].node->dir = std::move(at);
  return Reopened::Open;
}

}  // namespace

State listOpenDir(WalkDir& node, int fd, DirBudget& budget) {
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

bool givingUp(Cursor& cur) {
  if (cur.shortRetries++ == 0)
    cur.refusedSince = std::chrono::steady_clock::now();
  if (!outOfPatience(cur.refusedSince)) return false;
  cur.shortRetries = 0;
  descriptorLoss = true;
  return true;
}

void shed(Cursor& cur) {
  // What is listed ahead hangs below the entries the cursor has yet to
  // reach, in the frames' directories.
  std::vector<WalkDir*> below;
  for (Frame& f : cur.frames) {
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
  for (size_t i = 0; i + 1 < cur.frames.size(); ++i) {
    cur.frames[i].node->dir.reset();
  }
}

WalkDir* advance(Cursor& cur) {
  cur.cursorShort = false;
  while (!cur.frames.empty() && !cur.ring.full()) {
    Frame& f = cur.frames.back();
    WalkDir& n = *f.node;
    if (f.next == n.entries.size()) {
      if (cur.frames.size() > 1) {
        Frame& up = cur.frames[cur.frames.size() - 2];
        // Even one with nothing left to give: its own parent may have.
        if (!up.node->dir && n.dir) reopenThroughChild(cur, *up.node, n);
      }
      n.dir.reset();
      if (cur.passed > f.firstPassed) {
        cur.left.emplace_back(cur.passed, std::move(f.node));
      }
      cur.frames.pop_back();
      while (!cur.left.empty() &&
             cur.left.front().first <= cur.ring.letGoBefore()) {
        cur.left.pop_front();
      }
      continue;
    }
    if (!n.dir && !n.gone) {
      Reopened r = reopen(cur);
      if (r == Reopened::Waiting ||
          (r == Reopened::Refused && !givingUp(cur))) {
        cur.cursorShort = true;
        return nullptr;
      }
      if (r != Reopened::Refused) cur.shortRetries = 0;
      n.gone = r != Reopened::Open;
    }
    Entry& e = n.entries[f.next];
    if (!e.dir) {
      ++f.next;
      if (n.dir) {
        if (cur.readAhead) cur.readAhead->offer(n.dir, e.name);
        cur.ring.push({n.dir, &n, f.next - 1});
        ++cur.passed;
      }
      continue;
    }
    WalkDir& c = *e.dir;
    // A directory moved away lists nothing more here.
    if (c.state == State::Pending && !n.dir) c.state = State::Failed;
    if (c.state == State::Pending || c.state == State::Listing) return &c;
    ++f.next;
    if (c.listedAhead) {
      --cur.aheadDirs;
      cur.aheadEntries -= c.entries.size();
    }
    std::shared_ptr<WalkDir> child = std::move(e.dir);
    if (c.state == State::Failed) continue;
    if (cur.frames.size() >= cur.window) {
      cur.frames[cur.frames.size() - cur.window].node->dir.reset();
    }
    cur.frames.push_back({std::move(child), 0, cur.passed});
  }
  return nullptr;
}

}  // namespace file
