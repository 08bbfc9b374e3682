// The walk's descriptor budget: a directory takes one descriptor of the
// count or says why it has none, and gives it back on every failure.
#include "file/dir_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "testutil.h"

namespace {

TEST(DirBudgetTest, CountsWhatIsTakenAndGiven) {
  file::DirBudget b;
  b.free = 2;
  EXPECT_TRUE(b.take());
  EXPECT_TRUE(b.take());
  EXPECT_FALSE(b.take());
  EXPECT_EQ(b.free.load(), 0);
  b.give();
  EXPECT_EQ(b.given.load(), 1u);
  EXPECT_TRUE(b.take());
}

// Each opening takes a descriptor of the count only where it succeeds, and
// says Budget or System only where a descriptor was wanting.
TEST(DirBudgetTest, OpensDirectoriesOnlyAndSaysWhyNot) {
  TempTree t;
  t.Dir("d");
  t.File("f", "x");
  t.Link("link", "d");
  struct Case {
    const char* name;
    bool follow;
    long free;
    bool opens;
    file::Short why;
    int err;  // where it does not open and no descriptor was wanting
  };
  const Case kCases[] = {
      {"d", false, 4, true, file::Short::No, 0},
      {"f", false, 4, false, file::Short::No, ENOTDIR},
      {"missing", false, 4, false, file::Short::No, ENOENT},
      {"link", false, 4, false, file::Short::No, ENOTDIR},
      {"link", true, 4, true, file::Short::No, 0},
      {"d", false, 0, false, file::Short::Budget, 0},
  };
  int top = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " follow " << c.follow);
    file::DirBudget b;
    b.free = c.free;
    file::Short why;
    errno = 0;
    int fd = file::openDir(b, top, c.name, &why, c.follow);
    int err = errno;
    EXPECT_EQ(fd >= 0, c.opens);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(b.free.load(), c.opens ? c.free - 1 : c.free);
    if (!c.opens && c.why == file::Short::No) {
      EXPECT_EQ(err, c.err);
    }
    if (fd >= 0) close(fd);
  }
  close(top);
}

TEST(DirBudgetTest, ARefusalBySystemIsNotTheBudgets) {
  TempTree t;
  t.Dir("d");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  close(lowestFree);
  struct rlimit low = saved;
  low.rlim_cur = lowestFree;  // no number left for another
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  file::DirBudget b;
  b.free = 4;
  file::Short why;
  int fd = file::openDir(b, AT_FDCWD, t.At("d"), &why);
  int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(why, file::Short::System);
  EXPECT_EQ(err, EMFILE);
  EXPECT_TRUE(file::outOfDescriptors(err));
  EXPECT_EQ(b.free.load(), 4);  // given back
}

// Descriptors above the limit take no number a new one could have.
TEST(DirBudgetTest, CountsOpenDescriptorsBelowTheLimit) {
  const size_t before = file::openDescriptors(1000);
  int a = open("/", O_RDONLY);
  int high = fcntl(a, F_DUPFD_CLOEXEC, 500);
  ASSERT_GE(high, 500);
  EXPECT_EQ(file::openDescriptors(1000), before + 2);
  EXPECT_EQ(file::openDescriptors(500), before + 1);
  close(a);
  close(high);
}

}  // namespace
