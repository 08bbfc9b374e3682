// The walk's tree and its cursor: directories as they are listed, the
// cursor that goes through them in list order putting each file it passes
// into the ring, and the reopening of directories it let go of. Tested by
// tests/walk_test.cc.
//
// A directory keeps its descriptor while its files or subdirectories are
// still to be opened. Past a depth window the cursor lets go of its
// ancestors' descriptors and reopens each on the way back, through ".." or
// else by name from the nearest ancestor still open, checking at each step
// that it is the same directory, so that depth costs no descriptors, paths
// may be longer than the system's limit, and a directory moved away takes
// only its own entries with it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file/dir_budget.h"
#include "file/file_ring.h"

namespace file {

class ReadAhead;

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
  bool listedAhead = false;      // listed before the cursor asked for it
  bool gone = false;             // moved away or replaced since it was listed
  std::shared_ptr<OpenDir> dir;  // while entries are still to be opened
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Entry> entries;
};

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

/// The cursor and what it draws on. Its fields are changed under the walk's
/// lock, but for the ring's taking side and the counts of what is listed
/// ahead, which a listing that goes on down changes as it claims and lists.
struct Cursor {
  explicit Cursor(size_t ringCells) : ring(ringCells) {}
  FileRing<Passed> ring;  // files passed, not yet handed out
  DirBudget budget;
  ReadAhead* readAhead = nullptr;  // offered each file passed
  std::string top;            // the directory argument, to reopen the top by
  std::vector<Frame> frames;  // the path to where the cursor is
  // Past this many frames the cursor lets go of its ancestors' descriptors.
  size_t window = 0;
  // Directories the cursor has left, kept while the ring may still name
  // their files, each with the place after its last file.
  std::deque<std::pair<size_t, std::shared_ptr<WalkDir>>> left;
  size_t passed = 0;  // files put into the ring
  // Listed ahead, not yet entered by the cursor, and their entries.
  std::atomic<size_t> aheadDirs{0};
  std::atomic<size_t> aheadEntries{0};
  // The cursor stopped for want of a descriptor; `shortRetries` counts how
  // often in a row while the budget had one, since `refusedSince`.
  bool cursorShort = false;
  int shortRetries = 0;
  std::chrono::steady_clock::time_point refusedSince;
};

/// Lists node from its open descriptor fd (taken over, with its share of
/// the budget): the state it ends in. Runs without the walk's lock: nothing
/// else touches a node's entries while it is being listed.
State listOpenDir(WalkDir& node, int fd, DirBudget& budget);

/// A descriptor the system refused although the budget had one: waited for
/// again, up to a bound; true when what it was for is to be given up.
bool givingUp(Cursor& c);

/// The cursor is short of descriptors: lets go of those the walk holds for
/// later, the directories listed ahead and the cursor's ancestors; each is
/// reopened when the cursor comes to it.
void shed(Cursor& c);

/// Moves the cursor on, putting the files it passes into the ring, until
/// the ring is full, the tree is done, or it reaches a directory not yet
/// listed, which it returns.
WalkDir* advance(Cursor& c);

}  // namespace file
