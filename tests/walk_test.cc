// The streaming walk hands out exactly what ListFiles lists, in its order,
// however many threads share the work and however few descriptors it may
// hold, at any depth, and never through a link.
#include "file/walk.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "file/file.h"
#include "testutil.h"

namespace {

// The files the walk hands out, each put in its place; a file that does not
// open says so. beforeOpen, where set, runs as each file is handed out.
std::vector<std::string> walked(const std::string& dir, size_t threads,
                                bool* whole = nullptr,
                                const std::function<void()>& beforeOpen = {}) {
  std::mutex mu;
  std::vector<std::string> got;
  bool w = file::WalkInParallel(dir, threads, [&](const file::NextFile& next) {
    file::ListedFile f;
    for (size_t i; next(f, i);) {
      if (beforeOpen) beforeOpen();
      int fd = file::OpenListedFile(f);
      if (fd >= 0) close(fd);
      std::lock_guard lock(mu);
      if (got.size() <= i) got.resize(i + 1);
      got[i] = fd >= 0 ? f.path : "not opened: " + f.path;
    }
  });
  if (whole) *whole = w;
  return got;
}

// Names that sort by bytes, what the walk leaves out, empty directories,
// more files in one directory than the walk's ring holds, many small
// directories, and a chain deeper than the walk keeps open whose every
// level has a file and a subdirectory after the way down.
void stressTree(TempTree& t) {
  t.File("b.txt", "x\n");
  t.File("B.txt", "x\n");
  t.File("a b", "x\n");
  t.File("\xc3\xa9t\xc3\xa9", "x\n");
  t.File("\xff-not-utf8-name", "x\n");
  t.Dir("empty");
  t.Dir("empty2/empty3");
  t.File(".git/config", "x\n");
  t.File("sub/.git", "x\n");
  t.File("sub/kept", "x\n");
  t.Link("link", "b.txt");
  t.Link("dirlink", "sub");
  t.Fifo("fifo");
  for (int i = 0; i < 300; ++i) t.File("many/f" + std::to_string(i), "x\n");
  for (int i = 0; i < 60; ++i) {
    for (int k = 0; k < i % 4; ++k) {
      t.File("wide/d" + std::to_string(i) + "/f" + std::to_string(k), "x\n");
    }
  }
  std::string deep = "deep";
  for (int i = 0; i < 90; ++i) {
    deep += "/d";
    t.File(deep + "/e", "x\n");
    t.File(deep + "/f/g", "x\n");
  }
  t.File("zz", "x\n");
}

TEST(WalkTest, HandsOutWhatListFilesLists) {
  TempTree t;
  stressTree(t);
  const std::vector<std::string> want = file::ListFiles(t.Path());
  ASSERT_GT(want.size(), 500u);
  for (size_t threads : {1, 2, 3, 10, 10, 10}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(walked(t.Path(), threads), want);
  }
  // The top directory is followed when it is a link itself.
  TempTree up;
  up.Link("top", t.Path());
  std::vector<std::string> viaLink = want;
  for (std::string& p : viaLink) p.replace(0, t.Path().size(), up.At("top"));
  EXPECT_EQ(walked(up.At("top"), 10), viaLink);
  EXPECT_TRUE(walked(t.At("no-such"), 10).empty());
  EXPECT_TRUE(walked(t.At("b.txt"), 10).empty());
}

// What the child of underDescriptorLimit has written to stderr so far.
std::string stderrSoFar() {
  std::string s(65536, '\0');
  ssize_t n = pread(2, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

// Runs fn in a child process under a descriptor limit, its stderr kept for
// stderrSoFar: its exit status, or -1 where it did not end within a minute.
int underDescriptorLimit(rlim_t limit, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int err = memfd_create("stderr", 0);
    if (err < 0 || dup2(err, 2) < 0) _exit(3);
    close(err);
    struct rlimit lim = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    _exit(fn());
  }
  int status = 0;
  for (int k = 0; k < 6000; ++k) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// With few descriptors the walk lists less ahead, keeps fewer ancestors
// open, reopens them on the way back, and waits for descriptors the
// threads give back: every limit from the lowest that works gives the whole
// list, and below it the walk says it can't, rather than listing part.
TEST(WalkTest, FewDescriptors) {
  TempTree t;
  stressTree(t);
  const std::vector<std::string> want = file::ListFiles(t.Path());
  rlim_t lowest = 0;
  for (rlim_t limit = 3; limit <= 64; ++limit) {
    SCOPED_TRACE(limit);
    for (int run = 0; run < (limit < 24 ? 3 : 1); ++run) {
      int status = underDescriptorLimit(limit, [&] {
        bool whole = false;
        std::vector<std::string> got = walked(t.Path(), 10, &whole);
        std::string err = stderrSoFar();
        if (!whole) {
          bool said =
              err.find(t.Path() +
                       ": too many open files (the search needs a descriptor "
                       "limit of at least ") != std::string::npos &&
              std::count(err.begin(), err.end(), '\n') == 1;
          return said ? 2 : 4;
        }
        return got == want && err.empty() ? 0 : got.empty() ? 5 : 1;
      });
      if (status == 0 && lowest == 0) lowest = limit;
      // Nothing partial: whole, or said why not, and only below the lowest.
      ASSERT_EQ(status, lowest ? 0 : 2);
    }
  }
  std::printf("the lowest descriptor limit that works here: %d\n",
              static_cast<int>(lowest));
  EXPECT_GT(lowest, 0u);
  EXPECT_LE(lowest, 16u);
}

// The descriptor table filled from outside the walk's count for a while
// (here another thread of the process; elsewhere another program under a
// shared limit): the walk waits for the system instead of giving up, and
// every file is found, whatever the limit.
TEST(WalkTest, DescriptorsRefusedForAWhileAreWaitedFor) {
  TempTree t;
  for (int f = 0; f < 180; ++f) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d/f%02d", f / 15, f % 15);
    t.File(name, "x\n");
  }
  const std::vector<std::string> want = file::ListFiles(t.Path());
  for (rlim_t limit : {16, 64}) {
    SCOPED_TRACE(limit);
    int status = underDescriptorLimit(limit, [&] {
      std::vector<int> taken;
      std::atomic<bool> started{false}, full{false};
      std::thread filler([&] {
        while (!started) std::this_thread::yield();
        // Each descriptor the walk gives back is taken too, for 200 ms.
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
          for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
          full = true;
        }
        for (int fd : taken) close(fd);
      });
      bool whole = false;
      std::vector<std::string> got = walked(t.Path(), 10, &whole, [&] {
        // The walk has started: the table fills up under it.
        started = true;
        while (!full) std::this_thread::yield();
      });
      filler.join();
      std::string err = stderrSoFar();
      return whole && got == want && err.empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

// A chain of directories far deeper than the window of directories the
// cursor keeps open: what is listed ahead keeps within its bounds (here the
// bound of entries listed ahead), instead of holding a descriptor for every
// level below the cursor.
TEST(WalkTest, ListingAheadDownAChainKeepsItsBound) {
  TempTree t;
  constexpr int kDepth = 1200, kFiles = 40;
  {
    int fd = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
    for (int d = 0; d < kDepth; ++d) {
      for (int f = 0; f < kFiles; ++f) {
        char name[8];
        std::snprintf(name, sizeof name, "f%02d", f);
        int file = openat(fd, name, O_WRONLY | O_CREAT, 0644);
        close(file);
      }
      mkdirat(fd, "d", 0755);
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    close(fd);
  }
  std::atomic<bool> done{false};
  size_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      size_t n = 0;
      if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
      }
      peak = std::max(peak, n);
    }
  });
  size_t files = 0;
  file::WalkInParallel(t.Path(), 10, [&](const file::NextFile& next) {
    file::ListedFile f;
    for (size_t i; next(f, i);) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      static std::mutex mu;
      std::lock_guard lock(mu);
      ++files;
    }
  });
  done = true;
  sampler.join();
  EXPECT_EQ(files, size_t{kDepth} * kFiles);
  // 16 384 entries listed ahead are about 400 levels of 41; the window of
  // ancestors is 64, and each thread holds one more.
  EXPECT_LT(peak, 600u);
  std::printf("descriptors open at most: %zu for a chain %d deep\n", peak,
              kDepth);
}

// Directories moved out of the tree and back, and siblings renamed, while
// the tree is walked slowly, with descriptors few enough that ancestors are
// let go of and reopened: every file outside the moving parts is listed
// and opened, nothing from outside the tree is, and no walk hangs.
TEST(WalkTest, AMoveCostsOnlyWhatMoved) {
  TempTree outside;
  outside.File("secret.txt", "x\n");
  TempTree t;
  std::vector<std::string> staying;
  std::string chain = "mv1";
  for (int level = 1; level <= 6; ++level) {
    chain += "/c" + std::to_string(level);
    t.File(chain + "/zz.txt", "x\n");
  }
  for (int i = 0; i < 60; ++i) t.File(chain + "/f" + std::to_string(i), "x\n");
  for (std::string level : {"mv1", "mv1/c1", "mv1/c1/c2"}) {
    t.File(level + "/zz.txt", "x\n");
    staying.push_back(t.At(level + "/zz.txt"));
  }
  for (int i = 0; i < 20; ++i) {
    t.File("mv1/s" + std::to_string(i) + "/f", "x\n");
    staying.push_back(t.At("keep/k" + std::to_string(i) + "/f"));
    t.File("keep/k" + std::to_string(i) + "/f", "x\n");
  }
  t.File("zz.txt", "x\n");
  staying.push_back(t.At("zz.txt"));
  std::sort(staying.begin(), staying.end());
  std::string c3 = t.At("mv1/c1/c2/c3"), away = outside.At("c3");
  std::string s0 = t.At("mv1/s0"), s0b = t.At("mv1/s0b");
  // A process of its own, so that the walks fork from a process with one
  // thread.
  struct Stopper {
    pid_t pid;
    ~Stopper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  pid_t mover = fork();
  ASSERT_GE(mover, 0);
  Stopper stop{mover};
  if (mover == 0) {
    for (;;) {
      rename(c3.c_str(), away.c_str());
      rename(s0.c_str(), s0b.c_str());
      usleep(300);
      rename(away.c_str(), c3.c_str());
      rename(s0b.c_str(), s0.c_str());
      usleep(300);
    }
  }
  for (rlim_t limit : {12, 16, 20, 64, 1024}) {
    SCOPED_TRACE(limit);
    for (int run = 0; run < 5; ++run) {
      int status = underDescriptorLimit(limit, [&] {
        std::vector<std::string> got;
        std::mutex mu;
        bool whole =
            file::WalkInParallel(t.Path(), 3, [&](const file::NextFile& next) {
              file::ListedFile f;
              for (size_t i; next(f, i);) {
                int fd = file::OpenListedFile(f);
                if (fd >= 0) close(fd);
                usleep(100);  // a slow reader of the output
                std::lock_guard lock(mu);
                got.push_back(fd >= 0 ? f.path : "not opened: " + f.path);
              }
            });
        for (const std::string& p : got) {
          if (p.compare(0, t.Path().size() + 1, t.Path() + "/") != 0) return 3;
        }
        std::sort(got.begin(), got.end());
        return whole && std::includes(got.begin(), got.end(), staying.begin(),
                                      staying.end())
                   ? 0
                   : 1;
      });
      ASSERT_EQ(status, 0);
    }
  }
}

// Makes a chain of `depth` directories named d below fd, with a file f.txt
// holding "needle" in the directories at the given depths.
void makeChain(int fd, int depth, const std::vector<int>& withFile) {
  fd = dup(fd);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    if (std::find(withFile.begin(), withFile.end(), level) != withFile.end()) {
      int f = openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(f, "needle\n", 7), 7);
      close(f);
    }
  }
  close(fd);
}

// Cuts the chain below fd into parts short enough for paths, moved next to
// it, so that the tree can be removed by path.
void cutChain(int fd, int every) {
  fd = dup(fd);
  int top = dup(fd);
  for (int level = 1, part = 0;; ++level) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    if (next < 0) break;
    if (level % every == 0) {
      std::string name = "part" + std::to_string(part++);
      renameat(fd, "d", top, name.c_str());
    }
    close(fd);
    fd = next;
  }
  close(fd);
  close(top);
}

TEST(WalkTest, DeeperThanPathMax) {
  TempTree t;
  int top = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
  const std::vector<int> depths = {1000, 2000, 2500, 2999};
  makeChain(top, 3000, depths);
  std::string want;
  for (auto d = depths.rbegin(); d != depths.rend(); ++d) {
    std::string path;
    for (int i = 0; i < *d; ++i) path += "d/";
    ASSERT_GT(path.size(), 1999u);
    want += name(path + "f.txt") + num(1, ':') + hl("needle") + "\n\n";
  }
  RunOptions opt;
  opt.cwd = t.Path();
  RunResult r = runWev({"needle", "."}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == want) << r.out.size() << " bytes, want " << want.size();
  cutChain(top, 500);
  close(top);
}

// Entries swapped for links while the tree is searched: a file for a link
// to a file outside, a directory for a link to a directory outside. What is
// outside must never be printed, whatever moment a swap hits.
TEST(WalkTest, NeverThroughASwappedLink) {
  TempTree outside;
  outside.File("secret.txt", "needle secret\n");
  outside.File("sub/secret.txt", "needle secret\n");
  TempTree t;
  for (int i = 0; i < 50; ++i)
    t.File("a/f" + std::to_string(i), "needle inside\n");
  t.File("zz", "needle inside\n");
  t.Link("zz.swap", outside.At("secret.txt"));
  t.File("dd/f", "needle inside\n");
  t.Link("dd.swap", outside.At("sub"));
  // A process of its own, so that the runs below fork from a process with
  // one thread.
  std::string zz = t.At("zz"), zzSwap = t.At("zz.swap");
  std::string dd = t.At("dd"), ddSwap = t.At("dd.swap");
  pid_t swapper = fork();
  ASSERT_GE(pid_t{swapper}, 0);
  if (swapper == 0) {
    for (;;) {
      renameat2(AT_FDCWD, zz.c_str(), AT_FDCWD, zzSwap.c_str(),
                RENAME_EXCHANGE);
      renameat2(AT_FDCWD, dd.c_str(), AT_FDCWD, ddSwap.c_str(),
                RENAME_EXCHANGE);
    }
  }
  auto start = std::chrono::steady_clock::now();
  bool fileSeen = false, linkSeen = false;
  for (int runs = 0; runs < 60 && std::chrono::steady_clock::now() - start <
                                      std::chrono::seconds(15);
       ++runs) {
    RunResult r = runWev({"needle", t.Path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    if (r.out.find(name(zz)) != std::string::npos) fileSeen = true;
    if (r.out.find(name(zzSwap)) != std::string::npos) linkSeen = true;
    if (HasFailure()) break;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  // The swaps did happen while the tree was searched.
  EXPECT_TRUE(fileSeen && linkSeen);
}

// Memory follows the directories and files in flight, not the tree.
TEST(WalkTest, MemoryIsFlatInTheTree) {
  auto grow = [](TempTree& t, int dirs) {
    std::string text = "some text\n";
    for (int d = 0; d < dirs; ++d) {
      std::string dir = "dir-with-a-longish-name-" + std::to_string(d);
      t.Dir(dir);
      int fd = open(t.At(dir).c_str(), O_RDONLY | O_DIRECTORY);
      for (int f = 0; f < 100; ++f) {
        std::string file =
            "file-with-a-longish-name-" + std::to_string(f) + ".txt";
        int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(out, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        close(out);
      }
      close(fd);
    }
  };
  TempTree small, big;
  grow(small, 20);
  grow(big, 2000);
  RunResult s = runWev({"needle", small.Path()});
  RunResult b = runWev({"needle", big.Path()});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(b.out, "");
  std::printf("2 000 files: peak RSS %ld KiB; 200 000 files: %ld KiB\n",
              s.maxRssKb, b.maxRssKb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(b.maxRssKb, s.maxRssKb * 3);
#endif
}

}  // namespace
