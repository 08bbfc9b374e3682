// Random bytes, delivered through a pipe in random chunk sizes or read from a
// file with a right or wrong size hint, through a reader whose reads and
// window are a few bytes, give exactly the lines and the stop reason of a
// plain reference splitter.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lines.h"
#include "settings.h"
#include "tuning.h"

namespace {

// What a reader must deliver: the text up to the first line of kMaxLineBytes
// raw bytes or more, and why it stopped.
struct Lines {
  std::string_view text;
  LineEnd end = LineEnd::Eof;
  bool operator==(const Lines&) const = default;
};

Lines reference(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const void* lf = memchr(s.data() + pos, '\n', s.size() - pos);
    size_t rawEnd = lf ? static_cast<const char*>(lf) - s.data() : s.size();
    if (rawEnd - pos >= kMaxLineBytes)
      return {s.substr(0, pos), LineEnd::TooLong};
    pos = rawEnd + 1;
  }
  return {s, LineEnd::Eof};
}

Lines split(const StreamText& st) { return {st.text, st.end}; }

}  // namespace

// Reads and windows from one byte up: every drop and growth of the buffer is
// reached with a few bytes of text.
size_t sizeOf(uint8_t b) {
  static const size_t kSizes[] = {1,  2,   3,    5,     8,    13,
                                  64, 100, 4096, 65536, 70000};
  return b < 0xc0 ? 1 + b % 32 : kSizes[b % (sizeof kSizes / sizeof *kSizes)];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  SettingsScope scope;
  // Stretched so that the 64 KiB line limit is reached too, before and after
  // the front is dropped; with reads big enough to stay quick.
  if ((seed & 15) == 1 && !text.empty()) {
    while (text.size() < 70000) text += text;
    if (seed & 0x80) text += std::string(70000, 'x');
  }
  // A few dozen reads at most, or the syscalls are all the time goes on.
  const size_t least = text.size() / 48;
  tuning.readSize = std::max(sizeOf(data[1]), least);
  tuning.readWindow = std::max(sizeOf(data[2]), least);
  tuning.firstRead = sizeOf(data[3]);
  const Lines want = reference(text);

  // One reader an input, so that a run stays quick.
  const int path = (data[1] ^ data[2]) % 3;
  if (path == 0) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    auto writeChunks = [&] {
      uint32_t s = seed;
      for (size_t done = 0; done < text.size();) {
        s = s * 1103515245 + 12345;
        size_t most =
            seed & 0x40 ? 9000 : std::max<size_t>(16, text.size() / 32);
        size_t n = std::min<size_t>(text.size() - done, 1 + (s >> 16) % most);
        if (write(p[1], text.data() + done, n) != static_cast<ssize_t>(n))
          break;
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
      if (end < told || end > t.size() ||
          (end < t.size() && t[end - 1] != '\n')) {
        std::abort();
      }
      told = end;
      return true;
    };
    Lines got = split(readStream(p[0], buf, &onLines));
    close(
        p[0]);  // a reader that stopped early must not leave the writer blocked
    if (writer.joinable()) writer.join();
    if (!(got == want)) std::abort();
    return 0;
  }
  int fd = memfd_create("lines", 0);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
  if (path == 1) {
    for (int64_t hint : {static_cast<int64_t>(text.size()), int64_t{-1},
                         static_cast<int64_t>(text.size() / 2)}) {
      lseek(fd, 0, SEEK_SET);
      ReadBuffer b;
      if (!(split(readStream(fd, b, nullptr, hint)) == want)) std::abort();
    }
  } else {
    // A windowed read keeping the last few lines before each drop gives the
    // same bytes, in what it dropped and what it kept, as a plain read.
    const int64_t keepLines = (seed >> 3) % 4;
    for (int64_t hint : {static_cast<int64_t>(text.size()), int64_t{-1}}) {
      lseek(fd, 0, SEEK_SET);
      ReadBuffer b;
      std::string dropped;
      size_t seen = 0;  // onLines has seen this much of the text held now
      LinesReady onWindow = [&](std::string_view t, size_t end) {
        if (end < seen || end > t.size() ||
            (end < t.size() && t[end - 1] != '\n')) {
          std::abort();
        }
        seen = end;
        return true;
      };
      FrontUnneeded unneeded = [&](std::string_view t) {
        size_t gone = seen;
        for (int64_t k = 0; k < keepLines && gone > 0; ++k) {
          gone = prevLineStart(t, gone);
        }
        dropped.append(t.substr(0, gone));
        seen -= gone;
        return gone;
      };
      StreamText st = readStream(fd, b, &onWindow, hint, &unneeded);
      if (st.end != want.end ||
          dropped.size() + st.text.size() != want.text.size() ||
          want.text.substr(0, dropped.size()) != dropped ||
          want.text.substr(dropped.size()) != st.text) {
        std::abort();
      }
    }
  }
  close(fd);
  return 0;
}
