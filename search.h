// The search of one file: read once, through a window where nothing of it
// needs to be held, checked to be text, and its report built. Tested by
// tests/search_test.cc and tests/dir_search_test.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lines.h"
#include "sink.h"

/// Reads src to its end and hands the report of its selected lines, with
/// context, to out (null: only whether some line matches is wanted). On a
/// read error or an over-long line there is no report, no match, and the
/// outcome carries the error line instead. With textOnly, a stream that
/// file::LinesAreText refuses is read no further and gives no report, no
/// match and no error. A source that refuses gives nothing (big: it is for
/// the piece engine).
Outcome searchFile(ByteSource& src, std::string_view name, const Matcher& m,
                   ReadBuffer& buf, Sink* out, bool textOnly = false);

/// The same over a descriptor, which it never closes; `size`, where known,
/// sizes the first read.
Outcome searchFile(int fd, std::string_view name, const Matcher& m,
                   ReadBuffer& buf, Sink* out, int64_t size = -1,
                   bool textOnly = false);
