// Directory mode. Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#include "dir_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "file/file.h"
#include "file/listed_reader.h"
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

// Classifies and searches a listed file, reading it once, and hands its
// output to item.
void searchListed(file::ListedReader& in, const std::string& path,
                  const Matcher& m, ReadBuffer& buf, ItemOutput& item) {
  Block block(displayName(path), itemOut(item));
  Sink sink(&block, [&](std::string& text) { block.text(text); });
  Outcome r =
      searchFile(in, path, m, buf, fileNameOnly ? nullptr : &sink, true);
  if (r.big) {
    searchInPieces(in.Descriptor(), path, m, item);  // nothing of it read
    return;
  }
  if (buf.capacity > tuning.keepReadBuffer) {
    buf.data.reset();
    buf.capacity = 0;
  }
  block.end(r, sink);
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
  file::ListedFile f;
  f.path = path;
  f.nameBytes = path.size();
  file::ListedReader in(f, nullptr, skip);
  searchListed(in, path, m, buf, item);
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
  bool allListed =
      file::WalkInParallel(dir, kMaxWorkers, [&](const file::NextFile& next) {
        Matcher m = threadMatcher(pattern);
        ReadBuffer buf;
        file::UringReader* ring = rings.Take();
        file::ListedFile f;
        for (size_t i; next(f, i);) {
          ItemOutput item(out, i);
          file::ListedReader in(f, ring, self);
          searchListed(in, f.path, m, buf, item);
          f.waited = in.Waited();
        }
      });
  // The walk has logged what it could not open; what it found is printed.
  // A file cut short has said so in the output.
  if (!allListed || lossNoted()) std::exit(2);
}
