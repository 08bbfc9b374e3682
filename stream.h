// The one parallel report engine: a text searched in chunks by several
// threads, their reports written in order. A stream (standard input when it
// is a pipe or a socket, and directory mode's big files) is read a chunk at a
// time while others are searched, its report held until it has ended well; a
// mapped standard input is chunks that need no read. Tested by
// tests/stream_test.cc and tests/e2e_test.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chunk_read.h"
#include "lines.h"
#include "ordered_output.h"
#include "release.h"
#include "sink.h"
#include "tuning.h"

struct StreamOptions {
  std::string_view name = "/dev/stdin";  // for the error line
  size_t threads = 1;      // searching chunks beside the reader; 0: the reader
  bool textOnly = false;   // a stream file::LinesAreText refuses: nothing
  bool namesOnly = false;  // no report: only whether some line matches
  Block* block = nullptr;  // told when the report has lines
  size_t chunkBytes = tuning.streamChunk;
  // For a mapped text: set once the text may have changed under the search
  // (the file behind the mapping shrank). Report text built after that is
  // not handed on, and the output ends within the chunk that met it.
  const std::atomic<bool>* changed = nullptr;
};

/// Reads fd to its end in reused chunks and hands its report (without its
/// block end) to report in order, searching while it reads. After a long
/// line, a failed read or a line that is not text, the outcome says why, and
/// what report holds is not printed; memory follows the chunks in flight and
/// what report holds. Between chunks the report may have the rest of the
/// stream checked ahead of the search, for whether every line to come is
/// text the reader will deliver. A stream that then reads past where it
/// was checked to, or ends short of it, has changed: its outcome says so ("file
/// changed while being read"), as for a line that is no longer text. The
/// outcome's hasMatch is known for namesOnly alone.
Outcome searchStream(int fd, const Matcher& m, StreamOptions opt,
                     Release& report);
