// The line reader: line splitting, CR handling, the 64 KiB limit, read errors.
#include "lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testutil.h"

namespace {

// The outcome of one stream with its lines as separate strings, ready to compare with a case.
struct Read {
  std::vector<std::string> lines;
  LineEnd end;
  int error;
};

Read split(const StreamText& st) {
  Read r{{}, st.end, st.error};
  // lineAt sets next to the start of the following line. The loop ends when that reaches the end
  // of the text, so a final LF adds no empty line: "a\nb\n" goes through positions 0, 2 and 4 and
  // gives two lines.
  for (size_t pos = 0, next; pos < st.text.size(); pos = next) {
    r.lines.emplace_back(lineAt(st.text, pos, &next));
  }
  return r;
}

// Delivers data through a pipe in pieces of `chunk` bytes.
Read readThroughPipe(const std::string& data, size_t chunk) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // The writing needs its own thread: a pipe holds a limited amount, so a long input would block
  // the write before anyone reads.
  std::thread writer([&] {
    for (size_t done = 0; done < data.size(); done += chunk) {
      size_t n = std::min(chunk, data.size() - done);
      if (write(p[1], data.data() + done, n) != static_cast<ssize_t>(n)) break;
    }
    // Closing the write end is what gives the reader its end of file; without it a read on the
    // drained pipe would wait forever.
    close(p[1]);
  });
  ReadBuffer buf;
  Read r = split(readStream(p[0], buf));
  // Joined before the read end is closed, since writing to a pipe without a reader raises SIGPIPE.
  writer.join();
  close(p[0]);
  return r;
}

TEST(LinesTest, SplitsStreams) {
  const std::string k65535(65535, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> lines;
    LineEnd end;
  };
  // The limit counts a line's bytes before its LF, the dropped CR included: 65535 bytes pass, and
  // so do 65534 plus CR, but 65535 plus CR is too long. The lines before a long one are still
  // delivered; the long one and what follows are not.
  const Case kCases[] = {
      {"empty stream has no lines", "", {}, LineEnd::Eof},
      {"single LF is one empty line", "\n", {""}, LineEnd::Eof},
      {"lone CR is one empty line", "\r", {""}, LineEnd::Eof},
      {"no extra line after final LF", "a\nb\n", {"a", "b"}, LineEnd::Eof},
      {"unterminated last line", "a\nb", {"a", "b"}, LineEnd::Eof},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}, LineEnd::Eof},
      {"only one CR dropped", "a\r\r\n", {"a\r"}, LineEnd::Eof},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}, LineEnd::Eof},
      {"CR ending unterminated piece", "a\nb\r", {"a", "b"}, LineEnd::Eof},
      {"NUL bytes are ordinary",
       std::string("a\0b\n", 4),
       {std::string("a\0b", 3)},
       LineEnd::Eof},
      {"65535 bytes is delivered",
       k65535 + "\nz\n",
       {k65535, "z"},
       LineEnd::Eof},
      {"65535 unterminated is delivered", k65535, {k65535}, LineEnd::Eof},
      {"65534 plus CR is delivered",
       k65535.substr(1) + "\r\n",
       {k65535.substr(1)},
       LineEnd::Eof},
      {"65536 bytes is too long",
       "a\n" + k65535 + "x\nb\n",
       {"a"},
       LineEnd::TooLong},
      {"65535 plus CR is too long",
       "a\n" + k65535 + "\r\n",
       {"a"},
       LineEnd::TooLong},
      {"65536 unterminated is too long",
       "a\n" + k65535 + "x",
       {"a"},
       LineEnd::TooLong},
      {"long line after many short ones",
       std::string(70000, '\n') + k65535 + "xx",
       std::vector<std::string>(70000, ""), LineEnd::TooLong},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The largest chunk hands over each input in one write; 4096 and 7 make line ends and CRLF
    // pairs fall across writes.
    for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
      // At seven bytes a write the last case, over 135000 bytes, would take some 19000 writes.
      if (chunk == 7 && c.in.size() > 100000) continue;
      SCOPED_TRACE(chunk);
      Read r = readThroughPipe(c.in, chunk);
      EXPECT_EQ(r.lines, c.lines);
      EXPECT_EQ(r.end, c.end);
    }
    // The same bytes from a regular file must split exactly as they did from the pipe.
    TempTree t;
    t.File("f", c.in);
    int fd = open(t.At("f").c_str(), O_RDONLY);
    ReadBuffer buf;
    Read r = split(readStream(fd, buf));
    close(fd);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(LinesTest, ReadErrorIsReportedWithTheStreamName) {
  TempTree t;
  t.Dir("docs");
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a sure
  // read error even for root.
  int fd = open(t.At("docs").c_str(), O_RDONLY);
  ReadBuffer buf;
  StreamText st = readStream(fd, buf);
  close(fd);
  EXPECT_EQ(st.end, LineEnd::ReadError);
  EXPECT_EQ(st.error, EISDIR);
  EXPECT_EQ(streamError("src/docs", st), "read src/docs: is a directory");
  // The error number is still EISDIR here, so the message must follow from end alone.
  st.end = LineEnd::TooLong;
  EXPECT_EQ(streamError("/dev/stdin", st), "read /dev/stdin: line too long");
}

TEST(LinesTest, StopsReadingAtTheLongLine) {
  // A huge sparse file has no LF: reading must stop near the first 64 KiB.
  TempTree t;
  t.File("sparse", "");
  // Extends the empty file to 1 TiB without storing data; the hole reads as NUL bytes, so no LF
  // ever comes.
  ASSERT_EQ(truncate(t.At("sparse").c_str(), off_t{1} << 40), 0);
  int fd = open(t.At("sparse").c_str(), O_RDONLY);
  ReadBuffer buf;
  StreamText st = readStream(fd, buf);
  EXPECT_EQ(st.end, LineEnd::TooLong);
  // No line was complete before the long one, so nothing is delivered.
  EXPECT_EQ(st.text.size(), 0u);
  // The file offset shows how much was consumed. The bound of 128 MiB leaves room for reading in
  // large blocks, yet is a tiny part of the file. It has to be asked before the descriptor is
  // closed.
  EXPECT_LT(lseek(fd, 0, SEEK_CUR), off_t{128} << 20);
  close(fd);
}

}  // namespace
