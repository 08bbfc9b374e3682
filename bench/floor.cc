// The floor a search can't go below: what reading its input costs and
// nothing else. For a tree, THREADS threads list it and open, read to the
// end and close every regular file (skipping .git and links, as wev does;
// through a ring of the kernel's a thread, where wev reads through one);
// for standard input, it is read (or mapped, for a file) and its lines
// counted. Run by bench/run.sh beside each case, never by the tests.
//   wev_floor DIR THREADS     a tree
//   wev_floor < FILE          standard input
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef WEV_URING
#include <liburing.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the threads share: directories to list, files to read, and how many
// threads are listing (the work is over when none is and both are empty).
struct Work {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> dirs, files;
  size_t listing = 0;
};

// A thread's ring, with one slot for a file, where the kernel gives one
// and there are the cores that wev reads through rings on.
struct Ring {
#ifdef WEV_URING
  io_uring ring;
  ~Ring() { io_uring_queue_exit(&ring); }
#endif
};

std::unique_ptr<Ring> ringForThread() {
#ifdef WEV_URING
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 6) {
    return nullptr;
  }
  auto r = std::make_unique<Ring>();
  if (io_uring_queue_init(
          4, &r->ring,
          IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) < 0) {
    return nullptr;
  }
  if (io_uring_register_files_sparse(&r->ring, 1) < 0) return nullptr;
  return r;
#else
  return nullptr;
#endif
}

void list(Work& w, const std::string& dir) {
  std::vector<std::string> dirs, files;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      if (e->d_type == DT_DIR) dirs.push_back(dir + "/" + name);
      if (e->d_type == DT_REG) files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::lock_guard lock(w.mu);
  w.dirs.insert(w.dirs.end(), dirs.begin(), dirs.end());
  w.files.insert(w.files.end(), files.begin(), files.end());
  w.changed.notify_all();
}

// Reads the file at path to its end, as wev reads a listed file: through
// the thread's ring where wev would use one (from 6 cores), else by plain
// calls.
void readFile(const std::string& path, char* buf, size_t n, Ring* ring) {
#ifdef WEV_URING
  if (ring != nullptr) {
    io_uring* r = &ring->ring;
    io_uring_sqe* s = io_uring_get_sqe(r);
    io_uring_prep_openat_direct(s, AT_FDCWD, path.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, 0);
    s->flags |= IOSQE_IO_LINK;
    s = io_uring_get_sqe(r);
    io_uring_prep_read(s, 0, buf, static_cast<unsigned>(n), 0);
    s->flags |= IOSQE_FIXED_FILE;
    io_uring_submit_and_wait(r, 2);
    int got[2];
    for (int k = 0; k < 2; ++k) {
      io_uring_cqe* c;
      io_uring_wait_cqe(r, &c);
      got[k] = c->res;
      io_uring_cqe_seen(r, c);
    }
    for (uint64_t at = static_cast<uint64_t>(got[1]);
         got[0] >= 0 && got[1] == static_cast<int>(n);
         at += static_cast<uint64_t>(got[1])) {
      s = io_uring_get_sqe(r);
      io_uring_prep_read(s, 0, buf, static_cast<unsigned>(n), at);
      s->flags |= IOSQE_FIXED_FILE;
      io_uring_submit_and_wait(r, 1);
      io_uring_cqe* c;
      io_uring_wait_cqe(r, &c);
      got[1] = c->res;
      io_uring_cqe_seen(r, c);
    }
    return;
  }
#endif
  (void)ring;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    while (read(fd, buf, n) > 0) {
    }
    close(fd);
  }
}

void worker(Work& w) {
  const size_t n = 1 << 20;
  std::unique_ptr<char[]> buf(new char[n]);
  std::unique_ptr<Ring> ring = ringForThread();
  std::unique_lock lock(w.mu);
  for (;;) {
    w.changed.wait(lock, [&] {
      return !w.files.empty() || !w.dirs.empty() || w.listing == 0;
    });
    if (!w.files.empty()) {
      std::string f = std::move(w.files.back());
      w.files.pop_back();
      lock.unlock();
      readFile(f, buf.get(), n, ring.get());
      lock.lock();
    } else if (!w.dirs.empty()) {
      std::string d = std::move(w.dirs.back());
      w.dirs.pop_back();
      ++w.listing;
      lock.unlock();
      list(w, d);
      lock.lock();
      --w.listing;
      w.changed.notify_all();
    } else {
      return;  // nothing left, and nobody listing
    }
  }
}

size_t countLines(const char* p, size_t n) {
  size_t lines = 0;
  for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';  // vectorized
  return lines;
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return readStdin();
  Work w;
  w.dirs.push_back(argv[1]);
  std::vector<std::thread> threads;
  for (int k = 0, n = std::atoi(argv[2]); k < n; ++k)
    threads.emplace_back([&w] { worker(w); });
  for (std::thread& t : threads) t.join();
  return 0;
}
