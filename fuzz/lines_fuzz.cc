// Random bytes, delivered through a pipe in random chunk sizes or read from a
// file with a right or wrong size hint, give exactly the lines and the stop
// reason of a plain reference splitter.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lines.h"

namespace {

struct Lines {
  std::vector<std::string> lines;
  LineEnd end = LineEnd::Eof;
  bool operator==(const Lines&) const = default;
};

Lines reference(const std::string& s) {
  Lines r;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lf = s.find('\n', pos);
    size_t rawEnd = lf == std::string::npos ? s.size() : lf;
    if (rawEnd - pos >= kMaxLineBytes) {
      r.end = LineEnd::TooLong;
      return r;
    }
    std::string line = s.substr(pos, rawEnd - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.lines.push_back(line);
    pos = lf == std::string::npos ? s.size() : lf + 1;
  }
  return r;
}

Lines split(const StreamText& st) {
  Lines r;
  r.end = st.end;
  for (size_t pos = 0, next; pos < st.text.size(); pos = next) {
    r.lines.emplace_back(lineAt(st.text, pos, &next));
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Short inputs are stretched so that the 64 KiB limit is reached too.
  if ((seed & 7) == 1 && !text.empty()) {
    while (text.size() < 70000) text += text;
  }
  const Lines want = reference(text);

  int p[2];
  if (pipe(p) != 0) std::abort();
  auto writeChunks = [&] {
    uint32_t s = seed;
    for (size_t done = 0; done < text.size();) {
      s = s * 1103515245 + 12345;
      size_t n = std::min<size_t>(text.size() - done, 1 + (s >> 16) % 9000);
      if (write(p[1], text.data() + done, n) != static_cast<ssize_t>(n)) break;
      done += n;
    }
    close(p[1]);
  };
  // What fits in the pipe is written up front; more needs a writer thread.
  std::thread writer;
  if (text.size() < 60000) {
    writeChunks();
  } else {
    writer = std::thread([&] {
      signal(SIGPIPE, SIG_IGN);
      writeChunks();
    });
  }
  ReadBuffer buf;
  size_t told = 0;
  LinesReady onLines = [&](std::string_view t, size_t end) {
    if (end < told || end > t.size() || (end < t.size() && t[end - 1] != '\n')) {
      std::abort();
    }
    told = end;
    return true;
  };
  Lines got = split(readStream(p[0], buf, &onLines));
  close(p[0]);  // a reader that stopped early must not leave the writer blocked
  if (writer.joinable()) writer.join();
  if (!(got == want)) std::abort();

  int fd = memfd_create("lines", 0);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  for (int64_t hint : {static_cast<int64_t>(text.size()), int64_t{-1},
                       static_cast<int64_t>(text.size() / 2)}) {
    lseek(fd, 0, SEEK_SET);
    ReadBuffer b;
    if (!(split(readStream(fd, b, nullptr, hint)) == want)) std::abort();
  }
  close(fd);
  return 0;
}
