// The spill's storage: giving a spill's space back, or writing on at its
// end, leaves what a pipe was lent of it as it was, on the temporary
// directory's file system and on tmpfs (a tmpfs with huge pages is
// tests/spill_pages_test.sh's case).
#include "spill_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "held_report.h"
#include "testutil.h"

namespace {

// A report's bytes as a spill takes them: a first part of about a MiB, then
// pieces of about a quarter of one, none of them aligned to a page, so that
// the file's last folio is dirty and reaches past its end.
std::string reportText(size_t size) {
  std::string all;
  for (size_t k = 0; all.size() < size; ++k) all += std::to_string(k) + ' ';
  all.resize(size);
  return all;
}
void writeAsReported(int fd, const std::string& all) {
  size_t at = std::min<size_t>(all.size(), 1180744);
  ASSERT_EQ(writeAt(fd, std::string_view(all).substr(0, at), 0), at);
  while (at < all.size()) {
    size_t n = std::min<size_t>(all.size() - at, 262185);
    ASSERT_EQ(writeAt(fd, std::string_view(all).substr(at, n), at), n);
    at += n;
  }
}

// Writes `all` into a new temporary file in dir as a report goes there,
// lends a pipe by sendfile its last bytes (as many as the pipe holds), does
// `meanwhile` to the spill, and reads the pipe: true where it gave back what
// it was lent. Skips (true) where dir takes no such file.
bool lentStaysAsItWas(const char* dir, const std::string& all,
                      const std::function<void(SpillFile&)>& meanwhile) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  const int room = fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  writeAsReported(fd, all);
  off_t from = static_cast<off_t>(all.size()) - room;
  ssize_t n = sendfile(p[1], fd, &from, static_cast<size_t>(room));
  EXPECT_EQ(n, room);
  const std::string want = all.substr(all.size() - static_cast<size_t>(n));
  SpillFile s;
  s.fd = fd;
  s.end = all.size();
  meanwhile(s);
  std::string got(want.size(), '\0');
  for (size_t have = 0; have < got.size();) {
    ssize_t k = read(p[0], got.data() + have, got.size() - have);
    if (k <= 0) break;
    have += static_cast<size_t>(k);
  }
  close(p[0]);
  close(p[1]);
  if (s.fd >= 0) close(s.fd);
  return got == want;
}

// What a spill does while a pipe holds folios of it, each many times over:
// its space given back (right after it was written, or while it is being
// written back) and the next spill written; or more written at its end.
// Truncating it instead changed the pipe's bytes in about one round in five
// on ext4.
TEST(SpillFileTest, WhatAPipeWasLentStaysAsItWas) {
  const std::string all = reportText(3u << 20);
  auto givenBack = [&](SpillFile& s) {
    ASSERT_TRUE(emptySpill(s));
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.end, 0u);
    int next = makeTempFile();
    ASSERT_GE(next, 0);
    writeAsReported(next, all);
    close(next);
  };
  auto givenBackWrittenBack = [&](SpillFile& s) {
    ASSERT_EQ(sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE), 0);
    givenBack(s);
  };
  auto writtenOn = [&](SpillFile& s) {
    ASSERT_EQ(sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE), 0);
    std::string more = reportText(1u << 20);
    ASSERT_EQ(writeAt(s.fd, more, s.end), more.size());
  };
  const struct {
    const char* name;
    std::function<void(SpillFile&)> meanwhile;
  } kCases[] = {{"given back", givenBack},
                {"given back while written back", givenBackWrittenBack},
                {"written on at its end", writtenOn}};
  for (const char* dir : {tempDir(), "/dev/shm"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << dir << ", " << c.name);
      int changed = 0;
      for (int round = 0; round < 40; ++round) {
        changed += !lentStaysAsItWas(dir, all, c.meanwhile);
      }
      EXPECT_EQ(changed, 0) << "rounds of 40";
    }
  }
}

}  // namespace
