// The report: the one walk over a text's selected lines, each with its window
// of context, handed line by line to a Sink (sink.h decides the bytes).
// Tested by tests/search_test.cc and tests/stream_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "matcher.h"
#include "sink.h"

/// Text held in consecutive parts, each of whole lines (only the last may
/// lack its LF): a text in memory, the chunks of a stream, pieces read back
/// from a file. Context windows walk across them.
struct TextParts {
  /// The text of part k, which exists; it stays valid until the next call.
  std::function<std::string_view(size_t k)> part;
  /// Whether part k exists (has been read, for a stream) and, once read, was
  /// read whole.
  std::function<bool(size_t k)> has;
  /// Where set, asked before each window is built (a stream waits there
  /// for the lines its windows need); false ends the report there.
  std::function<bool()> beforeWindow;
};

/// Hands sink the report of the lines that start in [from, to) of part k,
/// whose text is `text`, the first of them 0-based line `index`: each
/// selected line in its window (up to -B lines ahead of it, as far back as
/// the parts reach, the line highlighted, up to -A lines after it, then the
/// separator where windows are asked for; windows are never merged), or
/// under -v every line that does not match. textValid: text is known to be
/// valid UTF-8. False where parts.beforeWindow ended it, or where a part a
/// window reaches into was read back short (parts.has then says no for it):
/// what was handed on is whole lines of the parts as read, in order.
bool reportLines(TextParts& parts, size_t k, std::string_view text, size_t from,
                 size_t to, uint64_t index, const Matcher& m, Sink& sink,
                 bool textValid = false);

/// The same for a text held whole, whose windows may reach outside
/// [from, to) within text.
void reportText(std::string_view text, size_t from, size_t to, uint64_t index,
                const Matcher& m, Sink& sink, bool textValid = false);
