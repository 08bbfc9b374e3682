// The report: the one walk over a text's selected lines, each with its window
// of context, handed line by line to a Sink (sink.h decides the bytes).
// Tested by tests/search_test.cc and tests/stream_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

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
  /// Whether the texts part returns stay until the report returns; where
  /// not, the lines taken from them are copied.
  bool lasting = true;
};

/// Hands sink the report of the lines that start in [from, to) of part k,
/// whose text is `text`, the first of them 0-based line `index`: each
/// selected line in its window (up to -B lines ahead of it, as far back as
/// the parts reach, the line highlighted, up to -A lines after it, then the
/// separator where windows are asked for; windows are never merged), or
/// under -v every line that does not match. textValid: text is known to be
/// valid UTF-8. False where parts.beforeWindow ended it, or where a part a
/// window reaches into was read back short (parts.has then says no for it):
/// what was handed on is whole lines of the parts as read, in order. Either
/// way sink has rendered every line it took (Sink::settle).
/// A line that matches: its offset in a text, its 0-based index there, and
/// its first match where the search kept it (LineSearch::confirmed).
struct Hit {
  size_t at;
  uint64_t index;
  Span first;
  bool firstKept;
};

/// The matching lines of a text, found ahead of its report: all of them, or
/// the first few.
struct FoundLines {
  std::vector<Hit> hits;
  bool all = true;
};

/// The same, where `found` holds the lines of [from, to) that match, or the
/// first of them (findHits), with their indices counted from `index`: the
/// search goes on past the last only where they are not all.
bool reportLines(TextParts& parts, size_t k, std::string_view text, size_t from,
                 size_t to, uint64_t index, const Matcher& m, Sink& sink,
                 bool textValid = false, const FoundLines* found = nullptr);

/// The lines of text that match, in order, up to `most` of them, into
/// *found, and the number of lines text holds into *lines where that is
/// not null: one pass over the text, block by block.
void findHits(std::string_view text, const Matcher& m, size_t most,
              FoundLines* found, uint64_t* lines);

/// The same for a text held whole, whose windows may reach outside
/// [from, to) within text.
void reportText(std::string_view text, size_t from, size_t to, uint64_t index,
                const Matcher& m, Sink& sink, bool textValid = false);
