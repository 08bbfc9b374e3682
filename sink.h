// A block of output and what goes into it: the lines its report found, as
// a Sink takes them (report_lines.h) and renders them (render.h) when it
// hands them on, and its frame (Block): in directory mode a file's name line
// before its first report text, or under -l the name line alone where the
// file is selected; the block end after a block with report text; an error
// line in place of the report. Every report path hands its lines to a Sink
// and ends its block with Block::end. Tested by tests/search_test.cc,
// tests/e2e_test.cc and tests/dir_search_test.cc.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "held_report.h"
#include "matcher.h"
#include "render.h"
#include "report_lines.h"
#include "settings.h"
#include "tuning.h"

/// How the search of one file or stream ended.
struct Outcome {
  bool binary = false;    // text was asked for, and a line was not UTF-8
  bool hasMatch = false;  // some line matched, whatever `inverse` says
  std::string error;      // "read NAME: REASON\n" when reading stopped early
  bool big = false;  // a listed file for the piece engine: nothing was read
};

class Sink;

/// One block of output: a file's in directory mode, or standard input's.
/// Its report may be built by several threads at once, each with a Sink.
class Block {
 public:
  /// Where the block's bytes go: text, and a held report behind the text
  /// before it.
  struct Out {
    std::function<void(std::string&)> text;
    std::function<void(std::string& head, HeldReport& held)> held;
  };

  /// Standard input's block: no name line.
  explicit Block(Out out) : out_(std::move(out)) {}
  /// A file's block in directory mode, shown as shownName.
  Block(std::string_view shownName, Out out);

  /// Hands on report text (nothing for none), behind the name line where it
  /// is the block's first.
  void text(std::string& t);
  /// The name line, for report text the caller hands on behind it itself
  /// (a report let through as it is built).
  std::string takeHead();
  /// Ends the block as its search ended: a binary file prints nothing; an
  /// error prints its line alone, in place of the report and under -l too;
  /// otherwise `rest` (the
  /// report's last text, perhaps empty), or `held` where the report was held,
  /// goes out, then the block end where the block has report text. Under -l,
  /// a named block is its name line alone, where the file is selected.
  void end(const Outcome& r, std::string& rest, HeldReport* held = nullptr);
  void end(const Outcome& r, HeldReport* held = nullptr);
  /// The same, with the last text of the sink that built the report.
  void end(const Outcome& r, Sink& last);

  /// Whether some report line was built, by any of the block's sinks.
  bool reported() const { return reported_.load(std::memory_order_relaxed); }
  void noteReported() { reported_.store(true, std::memory_order_relaxed); }
  /// What the block's sinks have built so far, over every chunk and piece:
  /// how many lines were selected, and the highest line number printed (0
  /// for none). A sink tells them as it hands its text on and as it ends.
  uint64_t selectedLines() const { return selected_.load(); }
  uint64_t lastLine() const { return last_.load(); }
  void noteLines(uint64_t selected, uint64_t last);

 private:
  std::string head_;
  bool named_ = false;
  bool opened_ = false;  // the name line has gone out
  std::atomic<bool> reported_{false};
  std::atomic<uint64_t> selected_{0};
  std::atomic<uint64_t> last_{0};
  Out out_;
};

/// Takes a report's lines as one thread finds them, renders them a few at a
/// time (tuning.reportLinesBytes) and hands the text on whenever it grows
/// past `chunk` bytes, so that memory does not follow the output; one for each
/// thread that builds part of a block's report. A line it takes views the text
/// it was found in unless that text may go first (`lasting` false): settle()
/// renders what it holds, and the report calls it before its text goes.
class Sink {
 public:
  using Flush = std::function<void(std::string&)>;
  using Kind = ReportLine::Kind;
  /// block: told that the report has lines (may be null).
  Sink(Block* block, Flush flush, size_t chunk = tuning.reportChunk)
      : block_(block),
        flush_(std::move(flush)),
        chunk_(chunk),
        settleAt_(chunk > 0 ? std::min(chunk, tuning.reportLinesBytes)
                            : tuning.reportLinesBytes) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { tell(); }

  /// A selected line, 0-based `index`: highlighted, or under -v (where it is
  /// a line that does not match) as it is.
  void selected(LineSearch& ls, uint64_t index, std::string_view line) {
    ++selected_;
    if (inverse) {
      add(Kind::Selected, index + 1, line, true, 0);
    } else {
      highlighted(ls, index, line);
    }
  }
  /// A context line before or after a selected one: its number and text.
  /// Inline, as the -v lines are: a report may be millions of them.
  void context(uint64_t number, Kind kind, std::string_view line,
               bool lasting = true) {
    add(kind, number, line, lasting, 0);
  }
  /// The end of a window of context.
  void windowEnd() {
    ReportLine& l = lines_.lines.emplace_back();
    l.kind = Kind::WindowEnd;
    lines_.bound += kWindowEnd.size();
    built();
  }
  /// Renders the lines taken into text.
  void settle();
  /// Hands on what has not been yet.
  void flush();
  /// Tells the block what this sink has built since it last did.
  void tell();

  /// Whether this sink has built a report line.
  bool reported() const { return reported_; }
  std::string text;  // rendered, not yet handed on

 private:
  void add(Kind kind, uint64_t number, std::string_view line, bool lasting,
           uint32_t spans) {
    if (number > last_) last_ = number;
    // Written where it is kept, field by field: built on the stack and
    // copied, it stalled on the copy.
    ReportLine& l = lines_.lines.emplace_back();
    l.number = number;
    l.size = static_cast<uint32_t>(line.size());
    l.kind = kind;
    l.kept = !lasting;
    l.spans = spans;
    if (lasting) {
      l.text = reinterpret_cast<uintptr_t>(line.data());
    } else {
      l.text = lines_.kept.size();
      lines_.kept.append(line);
    }
    lines_.bound += renderedMost(line.size(), spans);
    built();
  }
  void built() {
    if (!reported_) noteFirst();
    if (lines_.bound >= settleAt_) {
      settle();
      if (chunk_ > 0 && flush_ && text.size() >= chunk_) flush();
    }
  }
  void noteFirst();
  void highlighted(LineSearch& ls, uint64_t index, std::string_view line);

  Block* block_;
  Flush flush_;
  size_t chunk_;
  size_t settleAt_;    // lines_.bound that is rendered at once
  ReportLines lines_;  // taken, not yet rendered
  bool reported_ = false;
  uint64_t selected_ = 0;  // not yet told to the block
  uint64_t last_ = 0;
};
