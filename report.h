// The report: the selected lines of a text with their numbers, context
// windows and highlighted matches, built as text to print. Tested by
// tests/search_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"

inline constexpr std::string_view fileNameColor = "\x1b[96m%s\x1b[0m";
inline constexpr std::string_view lineNumColor = "\x1b[93m%d%s\x1b[0m";
inline constexpr std::string_view searchTermColor = "\x1b[30;42m$1\x1b[0m";

/// Where a report is built (by searchFile, the stream's chunks, the pieces of
/// standard input): the report lines joined, in `text`.
struct ReportOut {
  bool namesOnly = false;  // no report: only the has-match flag is needed
  std::string text;        // report lines not yet handed to `flush`
  bool reported = false;   // at least one report line was built
  // When set, `text` is handed to `flush`, and then cleared, each time it
  // grows past `chunk` bytes, so memory does not grow with the output.
  size_t chunk = 0;
  std::function<void(std::string&)> flush;
};

/// Hands out.text to out.flush, and clears it, once it has grown to a chunk.
void flushIfFull(ReportOut& out);

/// Appends the report of the lines that start in text[from, to), the first
/// of them 0-based line `index`; context windows may reach outside [from, to)
/// within text. textValid: text is known to be valid UTF-8.
void appendReport(std::string_view text, size_t from, size_t to, uint64_t index,
                  const Matcher& m, ReportOut& out, bool textValid = false);

/// A line that matches, as findSelected finds it.
struct Selected {
  size_t start;    // where the line starts in its text
  uint64_t index;  // its 0-based line number
  // Where RE2 confirmed the line, its first match, for the highlight.
  bool firstKnown = false;
  Span first = {};
};

/// The lines of text that match (text's first line is 0-based line `index`),
/// for callers whose text comes in parts.
void findSelected(std::string_view text, uint64_t index, const Matcher& m,
                  std::vector<Selected>* hits);

/// Text held in consecutive parts, each of whole lines (only the last may
/// lack its LF): a text in memory, the chunks of a stream, pieces read back
/// from a file. Context windows walk across them.
struct TextParts {
  /// The text of part k, which exists; it stays valid until the next call.
  std::function<std::string_view(size_t k)> part;
  /// Whether part k exists (has been read, for a stream).
  std::function<bool(size_t k)> has;
};

/// Appends the window of the selected line h of part k (whose text is
/// `text`): up to `before` lines ahead of it, the line with its matches
/// highlighted, up to `after` lines after it as far as parts reach, then the
/// separator where windows are asked for. Windows are never merged with their
/// neighbours.
void appendWindow(ReportOut& out, LineSearch& ls, TextParts& parts, size_t k,
                  std::string_view text, const Selected& h);

/// Appends a report line for a context line: its number, marker, text, LF.
void appendContextLine(std::string& out, uint64_t number, char marker,
                       std::string_view line);

/// Appends line with every match wrapped in the search-term colour.
void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line);

/// The bytes of a block's frame (block.h decides where they go): a file's
/// name line, the separator that closes a window, and the block end, an
/// empty line.
void appendNameLine(std::string& out, std::string_view shownName);
void appendSeparator(std::string& out);
void appendBlockEnd(std::string& out);
