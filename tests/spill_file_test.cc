// The spill's storage: giving space back (the file emptied whole, or whole
// folios) leaves what a pipe was lent as it was, on the temporary
// directory's file system and on tmpfs; space is given back only in whole
// folios outside what is still to be read (a folio cut into under a pipe is
// tests/spill_pages_test.sh's case).
#include "spill_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "held_report.h"
#include "testutil.h"

namespace {

// Writes `all` into a new temporary file in dir, lends a pipe by sendfile
// what follows `from` (as much as the pipe holds), does `meanwhile` to the
// file, and reads the pipe: what it was lent, and what it gives back.
struct Lent {
  bool made = false;  // dir takes such a file
  std::string want, got;
};
Lent lendThenRead(const char* dir, const std::string& all, off_t from,
                  const std::function<void(SpillFile&)>& meanwhile) {
  Lent r;
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return r;
  r.made = true;
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  const int room = fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  EXPECT_EQ(writeAt(fd, all, 0), all.size());
  ssize_t n = sendfile(p[1], fd, &from, static_cast<size_t>(room));
  EXPECT_GT(n, 0);
  r.want = all.substr(static_cast<size_t>(from - n), static_cast<size_t>(n));
  SpillFile s;
  s.fd = fd;
  s.end = all.size();
  meanwhile(s);
  r.got.resize(r.want.size());
  for (size_t have = 0; have < r.got.size();) {
    ssize_t k = read(p[0], r.got.data() + have, r.got.size() - have);
    if (k <= 0) break;
    have += static_cast<size_t>(k);
  }
  close(p[0]);
  close(p[1]);
  close(fd);
  return r;
}

// The premises of giving a spill's space back while a pipe still holds what
// it was lent: a file emptied whole and written again, or a whole unit of
// the largest folio taken out of it, leaves the pipe's bytes as they were
// (a hole cut inside a larger folio zeroes them there).
TEST(SpillFileTest, GivingSpaceBackLeavesWhatAPipeWasLent) {
  const uint64_t unit = largestFolio();
  std::string all;
  for (size_t k = 0; all.size() < 2 * unit; ++k) all += std::to_string(k);
  all.resize(2 * unit);
  auto emptied = [&](SpillFile& s) {
    ASSERT_TRUE(emptySpill(s));
    ASSERT_EQ(writeAt(s.fd, std::string(all.size(), 'Z'), 0), all.size());
  };
  auto unitGiven = [&](SpillFile& s) {
    std::vector<std::pair<uint64_t, uint64_t>> live = {{unit, UINT64_MAX}};
    uint64_t freed = giveBackOutside(s, live);
    EXPECT_EQ(freed, s.cannotFree ? 0 : unit);
  };
  for (const char* dir : {tempDir(), "/dev/shm"}) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << dir << (whole ? ", emptied" : ", unit"));
      Lent r = lendThenRead(dir, all, static_cast<off_t>(unit / 4),
                            whole ? std::function<void(SpillFile&)>(emptied)
                                  : std::function<void(SpillFile&)>(unitGiven));
      if (!r.made) continue;
      EXPECT_TRUE(r.got == r.want) << r.got.size() << " bytes";
    }
  }
}

TEST(SpillFileTest, GivesBackOnlyWholeFoliosNothingLiveTouches) {
  int fd = makeTempFile();
  ASSERT_GE(fd, 0);
  const uint64_t unit = largestFolio();
  EXPECT_EQ(unit % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
  const std::string all(8 * unit, 'x');
  ASSERT_EQ(writeAt(fd, all, 0), all.size());
  SpillFile s;
  s.fd = fd;
  s.end = all.size();
  // Live: from half a unit into the second to one byte into the fifth, and
  // the last unit on.
  std::vector<std::pair<uint64_t, uint64_t>> live = {
      {7 * unit, UINT64_MAX}, {unit + unit / 2, 4 * unit + 1}};
  uint64_t freed = giveBackOutside(s, live);
  if (s.cannotFree) GTEST_SKIP() << "no holes in " << tempDir();
  // Units 0, 5 and 6: those cut into stay whole.
  EXPECT_EQ(freed, 3 * unit);
  std::string back(all.size(), '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0),
            static_cast<ssize_t>(back.size()));
  for (size_t k = 0; k < 8; ++k) {
    const bool given = k == 0 || k == 5 || k == 6;
    EXPECT_EQ(back[k * unit], given ? '\0' : 'x') << "unit " << k;
    EXPECT_EQ(back[k * unit + unit - 1], given ? '\0' : 'x') << "unit " << k;
  }
  close(fd);
}

}  // namespace
