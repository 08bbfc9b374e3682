// The spill's storage: emptying a file whole leaves what a pipe was lent of
// it as it was, on the temporary directory's file system and on tmpfs; space
// is given back only in whole folios outside what is still to be read (a
// folio cut into under a pipe is tests/spill_pages_test.sh's case).
#include "spill_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "held_report.h"
#include "testutil.h"

namespace {

TEST(SpillFileTest, EmptyingAFileLeavesWhatAPipeWasLent) {
  for (const char* dir : {tempDir(), "/dev/shm"}) {
    SCOPED_TRACE(dir);
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    const std::string lent(256 << 10, 'a');
    ASSERT_EQ(writeAt(fd, lent, 0), lent.size());
    off_t at = 0;
    ssize_t n = sendfile(p[1], fd, &at, lent.size());
    ASSERT_GT(n, 0);
    SpillFile s;
    s.fd = fd;
    s.end = lent.size();
    ASSERT_TRUE(emptySpill(s));
    // Written again from the start, as a spill emptied is.
    ASSERT_EQ(writeAt(fd, std::string(lent.size(), 'Z'), 0), lent.size());
    std::string got(static_cast<size_t>(n), '\0');
    for (size_t have = 0; have < got.size();) {
      ssize_t k = read(p[0], got.data() + have, got.size() - have);
      ASSERT_GT(k, 0);
      have += static_cast<size_t>(k);
    }
    EXPECT_TRUE(got == lent.substr(0, got.size()));
    close(p[0]);
    close(p[1]);
    close(fd);
  }
}

// The premise of giving space back while output it lent is still in a pipe:
// a whole folio-sized unit taken out of the file leaves the pipe's bytes as
// they were (a hole cut inside a larger folio zeroes them there).
TEST(SpillFileTest, AWholeUnitGivenBackLeavesWhatAPipeWasLent) {
  const uint64_t unit = largestFolio();
  for (const char* dir : {tempDir(), "/dev/shm"}) {
    SCOPED_TRACE(dir);
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int room = fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_GT(room, 0);
    std::string all;
    for (size_t k = 0; all.size() < 2 * unit; ++k) all += std::to_string(k);
    all.resize(2 * unit);
    ASSERT_EQ(writeAt(fd, all, 0), all.size());
    off_t at = static_cast<off_t>(unit / 4);
    ssize_t n = sendfile(p[1], fd, &at, static_cast<size_t>(room));
    ASSERT_GT(n, 0);
    SpillFile s;
    s.fd = fd;
    s.end = all.size();
    std::vector<std::pair<uint64_t, uint64_t>> live = {{unit, UINT64_MAX}};
    EXPECT_EQ(freePagesOutside(s, live), s.cannotFree ? 0 : unit);
    std::string got(static_cast<size_t>(n), '\0');
    for (size_t have = 0; have < got.size();) {
      ssize_t k = read(p[0], got.data() + have, got.size() - have);
      ASSERT_GT(k, 0);
      have += static_cast<size_t>(k);
    }
    EXPECT_TRUE(got == all.substr(unit / 4, got.size()));
    close(p[0]);
    close(p[1]);
    close(fd);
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
  uint64_t freed = freePagesOutside(s, live);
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
