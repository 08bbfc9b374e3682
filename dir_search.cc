// Directory mode. Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#include "dir_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "file/file.h"
#include "output.h"

namespace {

// Output waiting for its turn beyond this makes its workers wait.
constexpr size_t kMaxPendingBytes = 64 << 20;
constexpr size_t kReportChunk = 1 << 20;

constexpr std::string_view kNameOpen =
    fileNameColor.substr(0, fileNameColor.find("%s"));
constexpr std::string_view kNameClose =
    fileNameColor.substr(fileNameColor.find("%s") + 2);

std::string nameLine(const std::string& path) {
  std::string line(kNameOpen);
  line.append(displayName(path));
  line += kNameClose;
  line += '\n';
  return line;
}

// Writes, in order, what the candidates from `next` on have ready, moving
// past those that are complete. Called with the lock held and `writing` set;
// the writes themselves happen outside the lock.
void drain(OrderedOutput& out, std::unique_lock<std::mutex>& lock) {
  while (out.next < out.pending.size()) {
    std::string piece;
    piece.swap(out.pending[out.next]);
    if (!piece.empty()) {
      out.pendingBytes -= piece.size();
      out.turn.notify_all();
      lock.unlock();
      writeAll(STDOUT_FILENO, piece);
      lock.lock();
      continue;  // more may have arrived meanwhile
    }
    if (!out.done[out.next]) break;
    ++out.next;
  }
  out.writing = false;
  out.turn.notify_all();
}

struct FinishGuard {
  OrderedOutput& out;
  size_t index;
  ~FinishGuard() { finish(out, index); }
};

struct FdGuard {
  int fd;
  ~FdGuard() { close(fd); }
};

}  // namespace

std::string_view displayName(std::string_view path) {
  while (path.size() > 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

void emit(OrderedOutput& out, size_t i, std::string& data) {
  std::unique_lock lock(out.mu);
  if (i == out.next && !out.writing) {
    out.writing = true;
    lock.unlock();
    writeAll(STDOUT_FILENO, data);
    lock.lock();
    drain(out, lock);
  } else {
    out.pendingBytes += data.size();
    out.pending[i] += data;
    out.turn.wait(lock, [&] {
      return out.pendingBytes <= kMaxPendingBytes || i == out.next;
    });
  }
  data.clear();
}

void finish(OrderedOutput& out, size_t i) {
  std::unique_lock lock(out.mu);
  out.done[i] = 1;
  // Whoever is writing now will move past i once it sees it done.
  if (i == out.next && !out.writing) {
    out.writing = true;
    drain(out, lock);
  }
}

void processFile(const std::string& path, int64_t size, size_t index,
                 const Matcher& m, ReadBuffer& buf, OrderedOutput& out) {
  FinishGuard finished{out, index};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  FdGuard closer{fd};

  ReportOut report;
  report.wanted = !fileNameOnly;
  bool named = false;
  if (report.wanted) {
    report.chunk = kReportChunk;
    report.flush = [&](std::string& text) {
      if (!named) text.insert(0, nameLine(path));
      named = true;
      emit(out, index, text);
    };
  }
  SearchResult r = searchFile(fd, path, m, buf, report, size);
  if (!r.error.empty()) emit(out, index, r.error);

  std::string tail;
  if (fileNameOnly) {
    if (r.hasMatch != inverse) tail = nameLine(path);
  } else if (report.any) {
    report.text += '\n';
    report.flush(report.text);
  }
  if (!tail.empty()) emit(out, index, tail);
}

void searchCandidates(const std::string& pattern,
                      const std::vector<std::string>& candidates,
                      const std::vector<int64_t>& sizes) {
  OrderedOutput out(candidates.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    Matcher m;
    std::string error;
    if (!compileMatcher(pattern, &m, &error)) std::abort();  // checked at start
    ReadBuffer buf;
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
      int64_t size = i < sizes.size() ? sizes[i] : -1;
      processFile(candidates[i], size, i, m, buf, out);
    }
  };
  std::vector<std::thread> pool;
  size_t workers = std::min(kMaxWorkers, candidates.size());
  for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
}

void fileSystemSearch(const std::string& pattern, const std::string& dir) {
  if (!file::IsDir(dir)) std::exit(1);  // IsDir has logged why, if it failed
  std::vector<int64_t> sizes;
  std::vector<std::string> candidates = file::DirToArray(dir, &sizes);
  searchCandidates(pattern, candidates, sizes);
}
