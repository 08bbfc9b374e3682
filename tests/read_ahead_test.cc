// Reads asked for ahead on a cold tree: files put out of the page cache
// (POSIX_FADV_DONTNEED, which needs no privilege) stand for a cold disk.
#include "file/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "dir_search.h"
#include "file/dir_budget.h"
#include "settings.h"
#include "testutil.h"

namespace {

// Whether path's first page is in the page cache.
bool resident(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  unsigned char v = 0;
  bool in = mincore(p, 4096, &v) == 0 && (v & 1);
  munmap(p, 4096);
  return in;
}

// Drops path's pages from the page cache; false where the file system keeps
// them anyway (tmpfs), so that nothing here can be cold.
bool evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return !resident(path);
}

bool residentWithin(const std::string& path, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!resident(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ReadAheadTest, AsksForFilesOnlyOnceAReadHasWaited) {
  TempTree t;
  t.File("warm", std::string(8192, 'w'));
  t.File("cold", std::string(8192, 'c'));
  if (!evict(t.At("warm")) || !evict(t.At("cold"))) {
    GTEST_SKIP() << "this file system keeps every page in memory";
  }
  file::DirBudget budget;
  budget.free = 1000;
  auto dir = std::make_shared<file::OpenDir>(
      open(t.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), &budget);
  {
    size_t descriptors = 1000;
    file::ReadAhead ahead(descriptors);
    EXPECT_EQ(descriptors, 1000 - ahead.descriptors());
    ahead.offer(dir, "warm");  // no read has waited: nothing is asked for
    ahead.noteRead(false);
    ahead.noteRead(true);
    ahead.offer(dir, "cold");
    EXPECT_TRUE(residentWithin(t.At("cold"), std::chrono::seconds(20)));
    ahead.stop();
  }
  EXPECT_FALSE(resident(t.At("warm")));
  // A small budget has no room for its threads, and with none a file
  // offered is not kept: it would hold its directory's descriptor for good.
  size_t few = 16;
  file::ReadAhead none(few);
  EXPECT_EQ(none.descriptors(), 0u);
  none.noteRead(true);
  none.offer(dir, "cold");
  EXPECT_EQ(dir.use_count(), 1);
}

std::string fileName(int d, int f) {
  char name[32];
  std::snprintf(name, sizeof name, "d%d/f%d", d, f);
  return name;
}

// A cold tree gives the bytes a warm one gives, in the same order.
TEST(ReadAheadTest, ColdTreePrintsWhatAWarmOnePrints) {
  TempTree t;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 200; ++f) {
      std::string text;
      for (int l = 0; l < 20; ++l) {
        text += l == f % 20 ? "needle " : "line ";
        text += std::to_string(l) + "\n";
      }
      t.File(fileName(d, f), text);
    }
  }
  SettingsScope scope;
  const std::string pattern = buildPattern("needle");
  const std::string warm =
      outputOf(1, [&] { fileSystemSearch(pattern, t.Path()); });
  ASSERT_EQ(std::count(warm.begin(), warm.end(), '\n'), 1600 * 3);
  for (int round = 0; round < 3; ++round) {
    bool cold = true;
    for (int d = 0; d < 8; ++d) {
      for (int f = 0; f < 200; ++f) {
        cold &= evict(t.At(fileName(d, f)));
      }
    }
    if (!cold) GTEST_SKIP() << "this file system keeps every page in memory";
    EXPECT_EQ(outputOf(1, [&] { fileSystemSearch(pattern, t.Path()); }), warm);
  }
}

void evictTree(const TempTree& t) {
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 200; ++f) evict(t.At(fileName(d, f)));
  }
}

// Under a descriptor limit too low for the read-ahead, one just high
// enough for it, and a process limit that refuses its threads, a cold tree
// still gives the warm bytes, and the search ends.
TEST(ReadAheadTest, ColdTreeUnderLimitsPrintsWhatAWarmOnePrints) {
  TempTree t;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 200; ++f) {
      t.File(fileName(d, f), f % 3 ? "line\n" : "a needle\nline\n");
    }
  }
  chmod(t.Path().c_str(), 0755);
  for (int d = 0; d < 8; ++d)
    chmod(t.At("d" + std::to_string(d)).c_str(), 0755);
  const RunResult want = runWev({"needle", t.Path()});
  ASSERT_EQ(want.status, 0);
  evictTree(t);
  if (resident(t.At(fileName(0, 0)))) {
    GTEST_SKIP() << "this file system keeps every page in memory";
  }
  for (rlim_t limit : {12, 40, 150}) {
    SCOPED_TRACE(limit);
    evictTree(t);
    RunOptions opt;
    opt.descriptorLimit = limit;
    RunResult r = runWev({"needle", t.Path()}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want.out) << r.out.size() << " bytes";
  }
  if (!canDropPrivileges()) return;
  for (rlim_t limit : {1, 3, 12}) {
    SCOPED_TRACE(testing::Message() << "process limit " << limit);
    evictTree(t);
    RunOptions opt;
    opt.unprivileged = true;
    opt.uid = 54323;  // a user of its own: the limit counts all its threads
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
    opt.processLimit = limit;
    RunResult r = runWev({"needle", t.Path()}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want.out) << r.out.size() << " bytes";
  }
}

}  // namespace
