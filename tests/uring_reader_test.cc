// Listed files read through a ring: only a whole file in one read from the
// cache is taken, and a file swapped for something else after the listing
// is left to the plain calls, a named pipe's bytes untouched.
#include "file/uring_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "file/walk.h"
#include "testutil.h"

namespace {

constexpr size_t kRead = 3 << 12;  // the bytes each read asks for

struct Got {
  bool whole = false;
  std::string bytes;
};

// Walks dir on one thread, reading each file handed out through a ring, and
// calls before(name) first for every file, while the rest are listed but
// not yet read.
std::map<std::string, Got> readEach(
    const std::string& dir, const std::function<void(std::string)>& before) {
  file::UringReaders rings(1);
  std::map<std::string, Got> got;
  if (rings.size() == 0) return got;
  file::WalkInParallel(dir, 1, [&](const file::NextFile& next) {
    file::UringReader* ring = rings.Take();
    ASSERT_NE(ring, nullptr);
    file::ListedFile f;
    for (size_t i; next(f, i);) {
      std::string name = f.path.substr(f.path.size() - f.nameBytes);
      before(name);
      static char buf[kRead];
      size_t n = 0;
      Got& g = got[name];
      g.whole = ring->ReadFile(f, buf, kRead, &n);
      if (g.whole) g.bytes.assign(buf, n);
    }
  });
  return got;
}

TEST(UringReaderTest, TakesOnlyAWholeFileInOneRead) {
  // Every file tried, whatever failed before it.
  TuningFor noBackoff([](Tuning& s) { s.ringBackoffFiles = 0; });
  TempTree t;
  TempTree outside;
  outside.File("secret", "needle secret\n");
  const std::string full(kRead, 'f');
  // A whole number of 512-byte sectors, as every block device holds.
  t.File("c-sectors", std::string(1536, 's'));
  t.File("a-small", "needle\n");
  t.File("b-empty", "");
  t.File("c-one-short", full.substr(1));
  t.File("d-exactly-one-read", full);
  t.File("e-more", full + "more");
  // Ends at a page's end, where a read from the cache alone may stop short.
  t.File("f-one-page", std::string(sysconf(_SC_PAGESIZE), 'p'));
  // Not in the page cache: read, it would wait.
  t.File("g-not-cached", "needle\n");
  int cold = open(t.At("g-not-cached").c_str(), O_RDONLY);
  ASSERT_EQ(fdatasync(cold), 0);
  ASSERT_EQ(posix_fadvise(cold, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(cold);
  // Swapped once listed, before their turn: by the time the first is read.
  t.File("v-vanished", "needle\n");
  t.File("w-directory", "needle\n");
  t.File("x-link", "needle\n");
  t.File("y-pipe", "needle\n");
  int writer = -1;
  // A name not in the kernel's cache (which only root can empty): looked
  // up, it would wait.
  t.File("h-name-not-cached", "needle\n");
  const bool namesDropped = access("/proc/sys/vm/drop_caches", W_OK) == 0;
  auto swap = [&](const std::string& name) {
    if (name == "h-name-not-cached") dropFromCaches(t.Path());
    if (name != "a-small") return;
    ASSERT_EQ(unlink(t.At("v-vanished").c_str()), 0);
    ASSERT_EQ(unlink(t.At("w-directory").c_str()), 0);
    ASSERT_EQ(mkdir(t.At("w-directory").c_str(), 0755), 0);
    ASSERT_EQ(unlink(t.At("x-link").c_str()), 0);
    ASSERT_EQ(symlink(outside.At("secret").c_str(), t.At("x-link").c_str()), 0);
    ASSERT_EQ(unlink(t.At("y-pipe").c_str()), 0);
    ASSERT_EQ(mkfifo(t.At("y-pipe").c_str(), 0644), 0);
    writer = open(t.At("y-pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_EQ(write(writer, "needle\n", 7), 7);
  };
  std::map<std::string, Got> got = readEach(t.Path(), swap);
  if (got.empty()) GTEST_SKIP() << "the kernel gives no ring here";
  struct Want {
    const char* name;
    bool whole;
    std::string bytes;
  };
  const Want kWant[] = {
      {"a-small", true, "needle\n"},
      {"b-empty", false, ""},  // as a block device's end might be
      {"c-one-short", true, full.substr(1)},
      {"c-sectors", false, ""},
      {"d-exactly-one-read", false, ""},
      {"e-more", false, ""},
      {"f-one-page", false, ""},
      {"g-not-cached", false, ""},
      {"h-name-not-cached", !namesDropped, namesDropped ? "" : "needle\n"},
      {"v-vanished", false, ""},
      {"w-directory", false, ""},
      {"x-link", false, ""},
      {"y-pipe", false, ""},
  };
  ASSERT_EQ(got.size(), std::size(kWant));
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(got[w.name].whole, w.whole);
    EXPECT_EQ(got[w.name].bytes, w.bytes);
  }
  // The pipe still holds all it was given.
  char back[16];
  EXPECT_EQ(read(writer, back, sizeof back), 7);
  close(writer);
}

// Rings are not set up where the descriptor limit leaves too little room.
TEST(UringReaderTest, NoRingsWhereDescriptorsAreFew) {
  TuningFor room([](Tuning& t) { t.ringRoom = SIZE_MAX / 2; });
  file::UringReaders rings(4);
  EXPECT_EQ(rings.size(), 0u);
  EXPECT_EQ(rings.Take(), nullptr);
}

}  // namespace
