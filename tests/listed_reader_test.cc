// Reading a listed file, through a ring and through the plain calls: every
// byte of a regular file, wherever its reads come back short; nothing of
// what is put in its place after the listing; the file systems whose short
// reads are not the end.
#include "file/listed_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file/dir_budget.h"
#include "file/short_reads.h"
#include "file/uring_reader.h"
#include "file/walk.h"
#include "testutil.h"

namespace {

struct Read {
  std::string text;
  Refusal refused = Refusal::None;
  LineEnd end = LineEnd::Eof;
  off_t offsetAfter = -1;  // of the descriptor left for a big file
};

Read readListed(const file::ListedFile& f, file::UringReader* ring) {
  file::ListedReader in(f, ring);
  ReadBuffer buf;
  StreamText st = readStream(in, buf);
  Read r{std::string(st.text), st.refused, st.end};
  if (st.refused == Refusal::Big) {
    r.offsetAfter = lseek(in.Descriptor(), 0, SEEK_CUR);
  }
  return r;
}

// Walks dir on one thread and reads each file handed out, through ring
// where given, `rounds` times (each round must read the same: the first may
// have brought pages into the cache for the next); before(name) runs first
// for every file, while the rest are listed but not yet read.
std::map<std::string, Read> readEach(
    const std::string& dir, bool throughRing,
    const std::function<void(const std::string&)>& before = {},
    int rounds = 1) {
  file::UringReaders rings(throughRing ? 1 : 0);
  std::map<std::string, Read> got;
  file::WalkInParallel(dir, 1, [&](const file::NextFile& next) {
    file::UringReader* ring = rings.Take();
    file::ListedFile f;
    for (size_t i; next(f, i);) {
      std::string name = f.path.substr(f.path.size() - f.nameBytes);
      if (before) before(name);
      got[name] = readListed(f, ring);
      for (int k = 1; k < rounds; ++k) {
        Read again = readListed(f, ring);
        EXPECT_EQ(again.text, got[name].text) << name << ", round " << k;
        EXPECT_EQ(again.refused, got[name].refused) << name << ", round " << k;
      }
    }
  });
  return got;
}

// Both ways of reading: the plain calls, and a ring where the kernel gives
// one (the search uses rings on six cores or more).
std::vector<bool> readPaths() {
  std::vector<bool> paths = {false};
  if (file::UringReaders(1).size() > 0) paths.push_back(true);
  return paths;
}

std::string lines(size_t n) {
  std::string s;
  for (size_t k = 0; s.size() < n; ++k) s += "line " + std::to_string(k) + "\n";
  return s.substr(0, n);
}

TEST(ListedReaderTest, ReadsEveryByteOfARegularFile) {
  TuningFor small([](Tuning& s) {
    s.readSize = 16384;
    s.readWindow = 32768;
    s.bigFileBytes = 256 << 10;
    s.ringBackoffFiles = 0;
  });
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::string content;
    Refusal refused;
  };
  const Case kCases[] = {
      {"a small", "needle\n", Refusal::None},
      {"b empty", "", Refusal::None},
      {"c one sector", std::string(511, 'x') + "\n", Refusal::None},
      {"d three sectors", lines(1536), Refusal::None},
      {"e one page", lines(page), Refusal::None},
      {"f one read", lines(16384), Refusal::None},
      {"g one read less one", lines(16383), Refusal::None},
      {"h several reads", lines(200000), Refusal::None},
      {"i at the bound", lines(256 << 10), Refusal::None},
      {"j too big", lines((256 << 10) + 1), Refusal::Big},
  };
  TempTree t;
  for (const Case& c : kCases) t.File(c.name, c.content);
  // Out of the page cache: its first read, from the cache alone, has to
  // make way for one that waits.
  t.File("k not cached", lines(5000));
  int cold = open(t.At("k not cached").c_str(), O_RDONLY);
  ASSERT_EQ(fdatasync(cold), 0);
  ASSERT_EQ(posix_fadvise(cold, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(cold);
  for (bool ring : readPaths()) {
    SCOPED_TRACE(ring ? "ring" : "plain calls");
    std::map<std::string, Read> got = readEach(t.Path(), ring);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const Read& r = got[c.name];
      EXPECT_EQ(r.refused, c.refused);
      if (c.refused == Refusal::Big) {
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.offsetAfter, 0);  // never read from
      } else {
        EXPECT_EQ(r.end, LineEnd::Eof);
        EXPECT_TRUE(r.text == c.content) << r.text.size() << " bytes";
      }
    }
    EXPECT_TRUE(got["k not cached"].text == lines(5000));
  }
}

// What may be put in a listed file's place before it is read. Each is
// made by make(path), and none is read: nothing of it is delivered, and a
// named pipe keeps what was written to it.
struct Kind {
  const char* name;
  std::function<bool(const std::string& path)> make;  // false: can't here
};

// A loop device over a text file, for as long as the test runs.
struct LoopDevice {
  std::string device;
  explicit LoopDevice(const std::string& backing) {
    if (geteuid() != 0) return;
    std::string cmd = "losetup -f --show " + backing + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char line[256] = {};
    if (fgets(line, sizeof line, p)) device = line;
    pclose(p);
    while (!device.empty() && device.back() == '\n') device.pop_back();
  }
  ~LoopDevice() {
    if (!device.empty()) {
      std::string cmd = "losetup -d " + device;
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
  }
};

bool nodeLike(const std::string& device, const std::string& path) {
  struct stat st;
  if (device.empty() || stat(device.c_str(), &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    // Read once, so that its pages are in the cache, as a read from the
    // cache alone wants them.
    int fd = open(device.c_str(), O_RDONLY);
    char buf[4096];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  return mknod(path.c_str(), st.st_mode & (S_IFMT | 0600), st.st_rdev) == 0;
}

TEST(ListedReaderTest, NothingOfWhatIsPutInAListedFilesPlace) {
  // Every read through the ring, whatever failed before it.
  TuningFor noBackoff([](Tuning& s) { s.ringBackoffFiles = 0; });
  TempTree outside;
  outside.File("secret", "needle secret\n");
  // 400 lines: a device whose reads stop short, at its size.
  outside.File("backing", lines(4000));
  LoopDevice loop(outside.At("backing"));
  int pipeWriter = -1;
  int socketFd = -1;
  const Kind kKinds[] = {
      {"block device",
       [&](const std::string& p) { return nodeLike(loop.device, p); }},
      {"/dev/null",
       [](const std::string& p) { return nodeLike("/dev/null", p); }},
      {"/dev/zero",
       [](const std::string& p) { return nodeLike("/dev/zero", p); }},
      {"/dev/urandom",
       [](const std::string& p) { return nodeLike("/dev/urandom", p); }},
      {"/dev/kmsg",
       [](const std::string& p) { return nodeLike("/dev/kmsg", p); }},
      {"directory",
       [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
      {"named pipe with data",
       [&](const std::string& p) {
         if (mkfifo(p.c_str(), 0644) != 0) return false;
         pipeWriter = open(p.c_str(), O_RDWR | O_NONBLOCK);
         return write(pipeWriter, "needle\n", 7) == 7;
       }},
      {"socket",
       [&](const std::string& p) {
         socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         if (p.size() >= sizeof a.sun_path) return false;
         p.copy(a.sun_path, p.size());
         return bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
       }},
      {"link to a text file",
       [&](const std::string& p) {
         return symlink(outside.At("secret").c_str(), p.c_str()) == 0;
       }},
      {"nothing (gone)", [](const std::string&) { return true; }},
  };
  for (bool ring : readPaths()) {
    SCOPED_TRACE(ring ? "ring" : "plain calls");
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.name);
      TempTree t;
      t.File("a", "first\n");
      t.File("b", "needle\n");
      bool made = true;
      // Swapped once listed, while the first file is read.
      std::map<std::string, Read> got = readEach(
          t.Path(), ring,
          [&](const std::string& name) {
            if (name != "a") return;
            ASSERT_EQ(unlink(t.At("b").c_str()), 0);
            made = k.make(t.At("b"));
          },
          3);
      if (!made) {
        std::printf("(%s: can't be made here, not tried)\n", k.name);
        continue;
      }
      EXPECT_EQ(got["a"].text, "first\n");
      EXPECT_EQ(got["b"].refused, Refusal::Skip);
      EXPECT_EQ(got["b"].text, "");
      if (pipeWriter >= 0) {
        char back[16];
        EXPECT_EQ(read(pipeWriter, back, sizeof back), 7);
        close(pipeWriter);
        pipeWriter = -1;
      }
      if (socketFd >= 0) close(socketFd);
      socketFd = -1;
    }
  }
}

// A file of a pseudo-file system gives a page or a record a read, short
// long before its end: it is read until a read returns nothing.
TEST(ListedReaderTest, PseudoFilesAreReadToTheEnd) {
  // 3 000 mappings that can't merge (every other one is not readable),
  // each of a file whose name the maps show.
  TempTree t;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  t.File("wevmarker", std::string(page * 2, 'm'));
  int fd = open(t.At("wevmarker").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<void*> maps;
  for (int i = 0; i < 3000; ++i) {
    void* p = mmap(nullptr, page, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE,
                   fd, static_cast<off_t>(page * (i % 2)));
    ASSERT_NE(p, MAP_FAILED);
    maps.push_back(p);
  }
  close(fd);
  file::DirBudget budget;
  budget.free = 100;
  auto proc = std::make_shared<file::OpenDir>(
      open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC), &budget);
  ASSERT_GE(proc->fd, 0);
  EXPECT_FALSE(proc->shortReadIsEnd);
  for (bool ring : readPaths()) {
    SCOPED_TRACE(ring ? "ring" : "plain calls");
    file::UringReaders rings(ring ? 1 : 0);
    file::UringReader* r = rings.Take();
    for (const char* name : {"maps", "smaps"}) {
      SCOPED_TRACE(name);
      file::ListedFile f{proc, std::string("/proc/self/") + name,
                         std::strlen(name)};
      Read got = readListed(f, r);
      ASSERT_EQ(got.refused, Refusal::None);
      size_t found = 0;
      for (void* p : maps) {
        char start[32];
        std::snprintf(start, sizeof start, "\n%lx-",
                      reinterpret_cast<unsigned long>(p));
        found += got.text.find(start) != std::string::npos;
      }
      EXPECT_EQ(found, maps.size()) << got.text.size() << " bytes read";
    }
  }
  for (void* p : maps) munmap(p, page);
}

// The file systems whose short reads end a file, as this machine has them.
TEST(ListedReaderTest, ShortReadsEndFilesOnlyWhereReadsFill) {
  struct Case {
    const char* path;
    bool ends;
  };
  const Case kCases[] = {
      {"/proc", false}, {"/sys", false}, {"/dev/shm", true},  // tmpfs
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    int fd = open(c.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct statfs fs;
    ASSERT_EQ(fstatfs(fd, &fs), 0);
    if (c.ends && fs.f_type != TMPFS_MAGIC) {
      close(fd);
      continue;
    }
    EXPECT_EQ(file::ShortReadIsEnd(fd), c.ends);
    close(fd);
  }
}

}  // namespace
