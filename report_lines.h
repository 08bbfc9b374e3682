// What a report found about its lines, in line order, before any of it is
// bytes: the form a block's sinks hand the renderer (render.h).
// Tested by tests/search_test.cc and tests/e2e_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"

/// One line of a report, or the end of a window of context: 24 bytes, as
/// a report may take millions.
struct ReportLine {
  enum class Kind : uint8_t { Selected, Before, After, WindowEnd };
  uint64_t number;  // 1-based; none for a window's end
  // Its text: a pointer into the text it was found in, or where kept, an
  // offset into ReportLines::kept.
  uintptr_t text;
  uint32_t size : 24;  // its text's bytes, no LF (lines are at most 64 KiB)
  Kind kind : 7;
  bool kept : 1;
  // How many of ReportLines::spans, on from the previous line's, are its
  // matches to highlight (offsets into its text); none for a line printed
  // as it is.
  uint32_t spans;
};
static_assert(sizeof(ReportLine) == 24);

/// The lines of part of a block's report, in order. A line's text is viewed
/// where it was found, unless kept: the text it views must stay until the
/// lines are rendered.
struct ReportLines {
  std::vector<ReportLine> lines;
  std::vector<Span> spans;
  std::string kept;  // the texts of lines whose source may go first
  size_t bound = 0;  // the most bytes they render to (render.h)

  std::string_view textOf(const ReportLine& l) const {
    return {
        l.kept ? kept.data() + l.text : reinterpret_cast<const char*>(l.text),
        l.size};
  }
  bool empty() const { return lines.empty(); }
  void clear() {
    lines.clear();
    spans.clear();
    kept.clear();
    bound = 0;
  }
};
