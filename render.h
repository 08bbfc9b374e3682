// What a report prints, decided here alone: the bytes of its lines (a
// selected line with its matches highlighted, a context line, a window's
// end) and of its frame (a file's name line, a block's end), and which of a
// line's matches are highlighted. Tested by tests/search_test.cc,
// tests/e2e_test.cc and tests/dir_search_test.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"
#include "report_lines.h"

inline constexpr std::string_view fileNameColor = "\x1b[96m%s\x1b[0m";
inline constexpr std::string_view lineNumColor = "\x1b[93m%d%s\x1b[0m";
inline constexpr std::string_view searchTermColor = "\x1b[30;42m$1\x1b[0m";

/// What follows a block that printed report lines.
inline constexpr std::string_view kBlockEnd = "\n";

/// The most bytes a report line renders to: its text of `size` bytes with
/// `spans` matches highlighted (a window's end is kWindowEnd).
constexpr size_t renderedMost(size_t size, size_t spans) {
  // The number's colour, 20 digits, its marker, a space, the LF.
  return lineNumColor.size() - 4 + 20 + 1 + 1 + 1 + size +
         spans * (searchTermColor.size() - 2);
}
inline constexpr std::string_view kWindowEnd = "--\n";

/// Appends the bytes of lines, in their order: at most lines.bound.
void renderLines(const ReportLines& lines, std::string& out);

/// A file's name line in directory mode, shown as shownName.
std::string nameLine(std::string_view shownName);

/// Appends to spans the matches of line to highlight, in order: each search
/// starts where the previous match ended (one character on after an empty
/// match), and an empty match right where the previous one ended is not
/// highlighted. Offsets are the line's.
void highlightSpans(LineSearch& ls, std::string_view line,
                    std::vector<Span>& spans);

/// Appends line with every match wrapped in the search-term colour.
void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line);
