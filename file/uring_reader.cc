// Listed files read through a ring of the kernel's. Tested by
// tests/uring_reader_test.cc.
#include "file/uring_reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file/dir_budget.h"
#include "file/short_reads.h"
#include "file/walk.h"
#include "tuning.h"

#ifdef WEV_URING
#include <liburing.h>
#endif

namespace file {

#ifdef WEV_URING

struct UringReader::Ring {
  io_uring ring;
  ~Ring() { io_uring_queue_exit(&ring); }
};

namespace {

// A ring of three entries (a file's three steps) with one slot for files,
// disabled until the thread that takes it enables it: it alone submits, and
// its own waits run the completions (no interrupts, no other thread).
std::unique_ptr<UringReader::Ring> setUp() {
  auto r = std::make_unique<UringReader::Ring>();
  const unsigned flags = IORING_SETUP_SINGLE_ISSUER |
                         IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
  if (io_uring_queue_init(4, &r->ring, flags) < 0) return nullptr;
  // From here, the ring's destructor gives it back.
  if (io_uring_register_files_sparse(&r->ring, 1) < 0) return nullptr;
  return r;
}

}  // namespace

UringReader::UringReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
UringReader::~UringReader() = default;

bool UringReader::ReadFile(const ListedFile& f, char* to, size_t n,
                           size_t* got) {
  if (broken_) return false;
  // Backing off where the ring keeps failing (names or pages the kernel
  // has let go of): each failure costs a ring call before the plain ones.
  if (skipLeft_ > 0) {
    --skipLeft_;
    return false;
  }
  bool notCached = false;
  const bool readAll = Try(f, to, n, got, &notCached);
  if (notCached) {
    skipLeft_ = backoff_;
    backoff_ =
        std::min(std::max<size_t>(backoff_ * 2, 1), tuning.ringBackoffFiles);
  } else if (readAll) {
    backoff_ = 0;
  }
  return readAll;
}

bool UringReader::Try(const ListedFile& f, char* to, size_t n, size_t* got,
                      bool* notCached) {
  io_uring* r = &ring_->ring;
  const char* name = f.path.c_str() + f.path.size() - f.nameBytes;
  // O_CLOEXEC is the ring's own descriptors' nature, and not to be asked.
  io_uring_sqe* open = io_uring_get_sqe(r);
  io_uring_sqe* check = io_uring_get_sqe(r);
  io_uring_sqe* read = io_uring_get_sqe(r);
  if (open == nullptr || check == nullptr || read == nullptr) {
    broken_ = true;
    return false;
  }
  // Nothing may wait: a step that would (a name not in the cache, a page
  // not read yet) fails instead of going to a thread of the kernel's, which
  // a process limit can refuse for good, and the file is read the plain way.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_CACHED;
  io_uring_prep_openat2_direct(open, f.dir->fd, name, &how, 0);
  open->flags |= IOSQE_IO_LINK;
  // A pipe refuses advice (ESPIPE), which cancels the read: its bytes are
  // never taken, as a read at an offset never takes them.
  io_uring_prep_fadvise(check, 0, 0, 0, POSIX_FADV_NORMAL);
  check->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
  io_uring_prep_read(read, 0, to, static_cast<unsigned>(n), 0);
  read->rw_flags = RWF_NOWAIT;
  read->flags |= IOSQE_FIXED_FILE;
  open->user_data = 0;
  check->user_data = 1;
  read->user_data = 2;
  int sent;
  do {
    sent = io_uring_submit_and_wait(r, 3);
  } while (sent == -EINTR);
  // Short of all three, nothing of the read was asked for: what was is let
  // finish, and the ring is not used again.
  const unsigned asked = sent > 0 ? static_cast<unsigned>(sent) : 0;
  if (asked < 3) broken_ = true;
  int res[3] = {-ECANCELED, -ECANCELED, -ECANCELED};
  bool readDone = false;
  unsigned seen = 0;
  while (seen < asked) {
    io_uring_cqe* c;
    int e = io_uring_wait_cqe(r, &c);
    if (e < 0) {
      // The read, once asked for, may still write into `to`: it alone is
      // waited for whatever the ring says; the ring is not used again.
      if (e != -EINTR) broken_ = true;
      if (broken_ && (asked < 3 || readDone)) break;
      continue;
    }
    if (c->user_data < 3) res[c->user_data] = c->res;
    readDone = readDone || c->user_data == 2;
    io_uring_cqe_seen(r, c);
    ++seen;
  }
  if (broken_) return false;
  *notCached = res[0] == -EAGAIN || res[2] == -EAGAIN;
  if (res[0] < 0 || res[1] < 0 || res[2] < 0) return false;
  const auto bytes = static_cast<size_t>(res[2]);
  if (bytes >= n || !EndsInsideSector(bytes)) return false;
  *got = bytes;
  return true;
}

UringReaders::UringReaders(size_t count) {
  if (count == 0) return;
  const size_t limit = descriptorLimit();
  const size_t used = openDescriptors(limit);
  if (limit < used + count + tuning.ringRoom) return;
  for (size_t i = 0; i < count; ++i) {
    auto ring = setUp();
    if (!ring) break;  // the kernel gives none, or no more
    readers_.emplace_back(new UringReader(std::move(ring)));
  }
}

UringReader* UringReaders::Take() {
  size_t i = next_.fetch_add(1);
  if (i >= readers_.size()) return nullptr;
  UringReader* reader = readers_[i].get();
  // Made by the call itself: Debian's liburing 2.3 declares
  // io_uring_enable_rings but leaves it out of its library.
  if (syscall(__NR_io_uring_register, reader->ring_->ring.ring_fd,
              IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
    return nullptr;
  }
  return reader;
}

#else

struct UringReader::Ring {};
UringReader::UringReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
UringReader::~UringReader() = default;
bool UringReader::ReadFile(const ListedFile&, char*, size_t, size_t*) {
  return false;
}
UringReaders::UringReaders(size_t) {}
UringReader* UringReaders::Take() { return nullptr; }

#endif

UringReaders::~UringReaders() = default;

}  // namespace file
