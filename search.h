// The search of one file: read once, through a window where nothing of it
// needs to be held, checked to be text, and its report built. Tested by
// tests/search_test.cc and tests/dir_search_test.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lines.h"
#include "report.h"

struct SearchResult {
  bool hasMatch = false;  // some line matched, whatever `inverse` says
  bool binary = false;    // textOnly, and a line was not valid UTF-8
  std::string error;      // "read NAME: REASON\n" when the reader stopped early
};

/// Reads fd to its end and appends the report of its selected lines, with
/// context, to out. `size` is a hint, as for readStream. On a read error or an
/// over-long line the report stays empty and the result carries the error line
/// instead. With textOnly, a stream that file::LinesAreText refuses is read no
/// further and gives no report, no match and no error. Never closes fd.
SearchResult searchFile(int fd, std::string_view name, const Matcher& m,
                        ReadBuffer& buf, ReportOut& out, int64_t size = -1,
                        bool textOnly = false);
