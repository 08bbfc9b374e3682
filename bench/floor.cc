// The floor a search can't go below: what reading its input costs and
// nothing else. For a tree, THREADS threads walk it and read every file as
// wev does (wev's own walk, listing in parallel and opening relative to each
// directory, and wev's own reader of a listed file, through a ring of the
// kernel's a thread where wev reads through one), with no search and no
// output; for standard input, it is read (or mapped, for a file) and its
// lines counted, by wev's own count, the fastest it has. Run by bench/run.sh
// beside each case, never by the tests.
//   wev_floor DIR THREADS     a tree
//   wev_floor < FILE          standard input
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/listed_reader.h"
#include "file/uring_reader.h"
#include "file/walk.h"
#include "line_count.h"
#include "parallel.h"
#include "process_setup.h"
#include "tuning.h"

namespace {

// A regular file is mapped and counted by as many threads as wev's mapped
// search may use (the usable cores, at most 16); anything else is read.
int readStdin() {
  size_t lines = 0;
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t n = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, 0, 0);
    if (m != MAP_FAILED) {
      const char* p = static_cast<const char*>(m);
      cpu_set_t set;
      size_t threads = sched_getaffinity(0, sizeof set, &set) == 0
                           ? static_cast<size_t>(CPU_COUNT(&set))
                           : 1;
      threads = std::min<size_t>(std::max<size_t>(threads, 1), 16);
      std::vector<size_t> counts(threads);
      std::vector<std::thread> pool;
      for (size_t k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
          size_t from = n / threads * k;
          size_t to = k + 1 == threads ? n : n / threads * (k + 1);
          counts[k] = countLines(p + from, to - from);
        });
      }
      for (std::thread& t : pool) t.join();
      for (size_t c : counts) lines += c;
      std::printf("%zu lines\n", lines);
      return 0;
    }
  }
  // A pipe is asked to hold as much as wev asks of it.
  fcntl(0, F_SETPIPE_SZ, 1 << 20);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (ssize_t n; (n = read(0, buf.get(), 1 << 20)) > 0;)
    lines += countLines(buf.get(), static_cast<size_t>(n));
  std::printf("%zu lines\n", lines);
  return 0;
}

// Reads every file of the tree as a directory search reads it, and nothing
// more: a file the reader refuses as big is read to its end in pieces, as
// the piece engine reads it.
int readTree(const std::string& dir, size_t threads) {
  tuneProcess(true);
  file::UringReaders rings(usableCores() >= tuning.ringReadsFromCores ? threads
                                                                      : 0);
  bool whole =
      file::WalkInParallel(dir, threads, [&](const file::NextFile& next) {
        const size_t room = static_cast<size_t>(tuning.bigFileBytes) + 4096;
        std::unique_ptr<char[]> buf(new char[room]);
        file::UringReader* ring = rings.Take();
        file::ListedFile f;
        for (size_t i; next(f, i);) {
          file::ListedReader in(f, ring);
          size_t want = std::min(in.firstWant(), room);
          for (;;) {
            Fetched got = in.fetch(buf.get(), want);
            if (got.refused == Refusal::Big) {
              while (read(in.Descriptor(), buf.get(), tuning.bigFileChunk) >
                     0) {
              }
            }
            if (got.bytes <= 0 || got.last || got.refused != Refusal::None) {
              break;
            }
            want = room;
          }
          f.waited = in.Waited();
        }
      });
  return whole ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return readStdin();
  return readTree(argv[1], static_cast<size_t>(std::atoi(argv[2])));
}
