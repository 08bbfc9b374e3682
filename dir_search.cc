// Directory mode. Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#include "dir_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "file/direct_calls.h"
#include "file/file.h"
#include "file/uring_reader.h"
#include "file/walk.h"
#include "parallel.h"
#include "release.h"
#include "search.h"
#include "settings.h"
#include "sink.h"
#include "stream.h"
#include "tuning.h"
#include "wide_window.h"
#include "write_out.h"

namespace {

struct FdGuard {
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { file::CloseDescriptor(fd); }
  int fd;
};

}  // namespace

std::string_view displayName(std::string_view path) {
  bool stripped = false;
  for (;;) {
    if (path.size() > 2 && path.substr(0, 2) == "./") {
      path.remove_prefix(2);
      stripped = true;
    } else if (stripped && path.size() > 1 && path[0] == '/') {
      // ".//x" is the relative x, never the absolute /x.
      path.remove_prefix(1);
    } else {
      return path;
    }
  }
}

namespace {

// A file's block goes to its item of the ordered output.
Block::Out itemOut(ItemOutput& item) {
  return {[&item](std::string& text) { emit(item, text); },
          [&item](std::string& head, HeldReport& held) {
            emitHeld(item, head, held);
          }};
}

void searchInPieces(int fd, const std::string& path, const Matcher& m,
                    ItemOutput& item) {
  Block block(displayName(path), itemOut(item));
  StreamOptions opt;
  opt.block = &block;
  opt.name = path;
  // The other workers keep the cores busy: no threads of its own.
  opt.threads = 0;
  opt.textOnly = true;
  opt.namesOnly = fileNameOnly;
  opt.chunkBytes = tuning.bigFileChunk;
  if (wideWindows() && !fileNameOnly) {
    block.end(searchWide(fd, m, opt, true, block));
    return;
  }
  Release report(block, item, path);
  report.end(searchStream(fd, m, opt, report));
}

}  // namespace

namespace {

// Classifies and searches the open file fd, reading it once, and hands its
// output to item.
void searchOpened(int fd, const struct stat& st, const std::string& path,
                  const Matcher& m, ReadBuffer& buf, ItemOutput& item,
                  FileId skip) {
  // Our own output file would feed our earlier output back to us.
  if (skip.ino != 0 && st.st_ino == skip.ino && st.st_dev == skip.dev) return;
  // Not looked at (st_mode 0): the reads tell its size and what it is.
  int64_t size = S_ISREG(st.st_mode) ? st.st_size
                 : st.st_mode == 0   ? kSizeFromReads
                                     : -1;
  if (size > tuning.bigFileBytes) {
    searchInPieces(fd, path, m, item);
    return;
  }

  Block block(displayName(path), itemOut(item));
  Sink sink(&block, [&](std::string& text) { block.text(text); });
  Outcome r =
      searchFile(fd, path, m, buf, fileNameOnly ? nullptr : &sink, size, true);
  if (r.big) {
    searchInPieces(fd, path, m, item);  // nothing of it read or handed on
    return;
  }
  if (buf.capacity > tuning.keepReadBuffer) {
    buf.data.reset();
    buf.capacity = 0;
  }
  block.end(r, sink);
}

// Reads f whole through the ring into buf, for searchOpened to take as its
// first read; false where that is not all of it (nothing is known then).
bool readWhole(file::UringReader& ring, const file::ListedFile& f,
               ReadBuffer& buf) {
  size_t n = 0;
  size_t got = 0;
  char* to = firstReadInto(buf, &n);
  if (to == nullptr || !ring.ReadWhole(f, to, n, &got)) return false;
  buf.whole = got;
  return true;
}

FileId ownOutput() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    return {st.st_dev, st.st_ino};
  }
  return {};
}

}  // namespace

void processFile(const std::string& path, size_t index, const Matcher& m,
                 ReadBuffer& buf, OrderedOutput& out, FileId skip) {
  ItemOutput item(out, index);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  FdGuard closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) st.st_mode = 0;
  searchOpened(fd, st, path, m, buf, item, skip);
}

void searchFiles(const std::string& pattern,
                 const std::vector<std::string>& files) {
  FileId self = ownOutput();
  OrderedOutput out;
  std::atomic<size_t> next{0};
  size_t workers = std::min(kMaxWorkers, files.size());
  runThreads(workers, [&] {
    Matcher m = threadMatcher(pattern);
    ReadBuffer buf;
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      processFile(files[i], i, m, buf, out, self);
    }
  });
}

void fileSystemSearch(const std::string& pattern, const std::string& dir) {
  if (!file::IsDir(dir)) std::exit(1);  // IsDir has logged why, if it failed
  FileId self = ownOutput();
  OrderedOutput out;
  // Rings where the cores would queue on the descriptor table, and where no
  // file needs its status (our own output is a regular file).
  file::UringReaders rings(
      self.ino == 0 && usableCores() >= tuning.ringReadsFromCores ? kMaxWorkers
                                                                  : 0);
  bool whole =
      file::WalkInParallel(dir, kMaxWorkers, [&](const file::NextFile& next) {
        Matcher m = threadMatcher(pattern);
        ReadBuffer buf;
        file::UringReader* ring = rings.Take();
        file::ListedFile f;
        size_t probed = 0;
        for (size_t i; next(f, i);) {
          ItemOutput item(out, i);
          // Whether reads wait, asked now and then (a probing read costs a
          // little more than a plain one): the walk reads ahead where so.
          buf.probe = probed++ % tuning.readAheadProbeEvery == 0;
          buf.waited = false;
          // A probing read asks the page cache alone, which a ring can't.
          if (ring != nullptr && !buf.probe && readWhole(*ring, f, buf)) {
            searchOpened(-1, {}, f.path, m, buf, item, self);
            continue;
          }
          struct stat st;
          // Its status is needed only to tell our own output file apart.
          int fd = file::OpenListedFile(f, &st, self.ino != 0);
          if (fd < 0) continue;
          FdGuard closer{fd};
          searchOpened(fd, st, f.path, m, buf, item, self);
          f.waited = buf.waited;
        }
      });
  // The walk has logged what it could not open; what it found is printed.
  // A file cut short has said so in the output.
  if (!whole || lossNoted()) std::exit(2);
}
