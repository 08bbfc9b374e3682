// The file package: classification, listing order, skipped entries and the
// diagnostic log.
#include "file/file.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using Paths = std::vector<std::string>;

// Runs fn and returns what it wrote to descriptor 2, so one test can check both the results,
// inside fn, and the diagnostics, outside it.
template <typename F>
std::string stderrOf(F fn) {
  return outputOf(2, fn);
}

TEST(FileTest, ListsDepthFirstInByteOrder) {
  TempTree t;
  // The names set byte order apart from friendlier orders: "a.txt" precedes "ab" because '.'
  // (0x2e) is below 'b', "B.txt" precedes all the lower-case names, and the name starting with
  // byte 0xc3 comes last, which holds only if bytes compare as unsigned.
  for (const char* f : {"a.txt", "b/c.txt", "d.txt", "B.txt", "ab", "ab.txt",
                        "-x", ".y", "0z", "\xc3\xa9.txt", "b/.hidden"}) {
    t.File(f, "text\n");
  }
  const std::string d = t.Path();
  EXPECT_EQ(file::DirToArray(d),
            (Paths{d + "/-x", d + "/.y", d + "/0z", d + "/B.txt", d + "/a.txt",
                   d + "/ab", d + "/ab.txt", d + "/b/.hidden", d + "/b/c.txt",
                   d + "/d.txt", d + "/\xc3\xa9.txt"}));
}

TEST(FileTest, SkipsGitLinksSpecialAndBinaryFiles) {
  TempTree t;
  t.File("keep.txt", "x\n");
  t.File(".git/config", "x\n");
  // Here .git is a plain file and is skipped like the directory; .github only shares the prefix
  // and stays listed.
  t.File("sub/.git", "gitdir: elsewhere\n");
  t.File(".github/ci.yml", "x\n");
  t.File("third.txt", "one\ntwo\n\xff\nfour\n");
  // The length is passed because the literal holds NUL bytes, which would end it early. NUL is
  // valid UTF-8, so the file is listed.
  t.File("nul.txt", std::string("a\0b\n\0", 5));
  t.File("empty.txt", "");
  t.File("late.txt", std::string(70000, 'x') +
                         "\n\xff\n");  // invalid only after a long line
  // Both sequences have the shape of UTF-8 but are invalid: a two-byte form of '/', and the
  // surrogate U+D800.
  t.File("overlong.txt", "\xc0\xaf\n");
  t.File("surrogate.txt", "\xed\xa0\x80\n");
  t.Link("link.txt", "keep.txt");
  t.Link("linkdir", "sub");
  t.Link("dangling", "nowhere");
  // Opening a fifo for reading blocks while it has no writer, so a walk that opened it this way
  // would hang the test.
  t.Fifo("fifo");
  int s = t.Socket("sock");
  const std::string d = t.Path();
  std::string log = stderrOf([&] {
    EXPECT_EQ(file::DirToArray(d),
              (Paths{d + "/.github/ci.yml", d + "/empty.txt", d + "/keep.txt",
                     d + "/late.txt", d + "/nul.txt"}));
  });
  close(s);
  EXPECT_EQ(log, "");
}

// Links met inside a tree are skipped, but one given as the root is followed, and the paths keep
// the link's name rather than its target's.
TEST(FileTest, WalksADirectoryGivenAsLink) {
  TempTree t;
  t.File("real/a.txt", "x\n");
  t.Link("via", "real");
  EXPECT_EQ(file::DirToArray(t.At("via")), (Paths{t.At("via/a.txt")}));
}

TEST(FileTest, ClassifiesPaths) {
  TempTree t;
  t.File("f.txt", "x\n");
  t.File("bin", "\xff");
  t.Dir("d");
  t.Link("l", "f.txt");
  std::string log = stderrOf([&] {
    EXPECT_TRUE(file::IsDir(t.At("d")));
    EXPECT_FALSE(file::IsDir(t.At("f.txt")));
    EXPECT_TRUE(file::IsSymlink(t.At("l")));
    EXPECT_FALSE(file::IsSymlink(t.At("f.txt")));
    EXPECT_FALSE(file::IsBinaryFile(t.At("f.txt")));
    EXPECT_TRUE(file::IsBinaryFile(t.At("bin")));
    EXPECT_FALSE(file::IsBinaryFile(t.At("d")));
    EXPECT_FALSE(file::IsBinaryFile(t.At("l")));
  });
  EXPECT_EQ(log, "");
}

TEST(FileTest, LogsFailedStatusQueries) {
  TempTree t;
  t.File("f", "x\n");
  std::string log = stderrOf([&] {
    EXPECT_FALSE(file::IsDir("nosuchdir"));
    // The parent f is a regular file, so the query fails with "not a directory" instead of "no
    // such file".
    EXPECT_FALSE(file::IsSymlink(t.At("f/x")));
  });
  EXPECT_EQ(maskStamps(log),
            "<time> stat nosuchdir: no such file or directory\n"
            "<time> lstat " +
                t.At("f/x") + ": not a directory\n");
  // A path that can't be queried counts as binary, and both the stat and the lstat failure are
  // logged, in that order.
  log = stderrOf([&] { EXPECT_TRUE(file::IsBinaryFile("gone")); });
  EXPECT_EQ(maskStamps(log),
            "<time> stat gone: no such file or directory\n"
            "<time> lstat gone: no such file or directory\n");
}

TEST(FileTest, UnreadableDirectoriesGiveEmptyListsSilently) {
  TempTree t;
  t.File("closed/a.txt", "x\n");
  t.File("noexec/a.txt", "x\n");
  t.File("open/a.txt", "x\n");
  t.File("open/secret.txt", "x\n");
  t.Mode("closed", 0);
  // Read without search permission: the names in the directory can be read, but the entries behind
  // them can't be reached.
  t.Mode("noexec", 0644);
  t.Mode("open/secret.txt", 0);
  const std::string d = t.Path();
  // As root, permissions don't bite: list as nobody.
  std::string got = runAsNobody([&] {
    std::string listed;
    std::string log = stderrOf([&] {
      for (const std::string& p : file::DirToArray(d)) listed += p + "\n";
      // The walk of d met these two as children; here each is the root of its own walk and must be
      // just as empty and silent.
      for (const char* sub : {"/closed", "/noexec"}) {
        if (!file::DirToArray(d + sub).empty())
          listed += "listed " + std::string(sub);
      }
    });
    return listed + "log: " + log;
  });
  EXPECT_EQ(got, d + "/open/a.txt\nlog: ");
}

}  // namespace
