// The report. Tested by tests/search_test.cc and tests/stream_test.cc.
#include "report.h"

#include <cstring>
#include <optional>

#include "chunk_read.h"
#include "line_count.h"
#include "lines.h"
#include "settings.h"
#include "tuning.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// The window of the selected line at `start` of part k (text), 0-based
// `index`: the lines before it back into earlier parts, as far as they
// reach; the line itself, its highlight starting from the match RE2 found
// confirming it (ls.confirmed, where it did); the lines after it as far as
// the parts reach. False, with only whole lines of the parts as they were
// read handed on, where a part it needed is gone (parts.has says no once
// it was read back short).
bool window(TextParts& parts, size_t k, std::string_view text, size_t start,
            uint64_t index, LineSearch& ls, Sink& sink) {
  size_t at = k;
  std::string_view t = text;
  size_t pos = start;
  uint64_t back = 0;
  for (; back < static_cast<uint64_t>(before) && back < index; ++back) {
    if (pos == 0) {
      if (at == 0) break;
      t = parts.part(--at);
      // Cut short, its end is not where the lines before ours end.
      if (!parts.has(at) || t.empty()) return false;
      pos = t.size();
    }
    pos = prevLineStart(t, pos);
  }
  for (uint64_t number = index + 1 - back; number <= index; ++number) {
    size_t next;
    sink.context(number, Sink::Kind::Before, lineAt(t, pos, &next),
                 at == k || parts.lasting);
    pos = next;
    if (pos == t.size() && at < k) {
      t = ++at == k ? text : parts.part(at);
      if (!parts.has(at)) return false;
      pos = 0;
    }
  }
  size_t next;
  sink.selected(ls, index, lineAt(text, start, &next));
  at = k;
  t = text;
  pos = next;
  for (uint64_t i = 0; i < static_cast<uint64_t>(after); ++i) {
    // A part read back short holds fewer lines, perhaps none.
    while (pos == t.size()) {
      if (!parts.has(at + 1)) break;
      t = parts.part(++at);
      pos = 0;
    }
    if (pos == t.size()) break;
    sink.context(index + 2 + i, Sink::Kind::After, lineAt(t, pos, &next),
                 at == k || parts.lasting);
    pos = next;
  }
  if (before > 0 || after > 0) sink.windowEnd();
  return true;
}

// reportLines, but for what sink still holds.
bool walkLines(TextParts& parts, size_t k, std::string_view text, size_t from,
               size_t to, uint64_t index, const Matcher& m, Sink& sink,
               bool textValid, const FoundLines* found) {
  // Hits are looked for in [from, to) only; windows may reach beyond it.
  LineSearch ls{m, textValid, {}};
  std::optional<Scan> scan;
  const uint64_t first = index;
  size_t known = 0;   // the next of found->hits
  size_t pos = from;  // the start of the first line not yet dealt with
  while (pos < to) {
    size_t hit = npos;
    bool counted = false;  // index is the hit's
    if (found && known < found->hits.size()) {
      // The lines ahead were searched long ago: out of the cache by now.
      constexpr size_t kAhead = 8;
      if (known + kAhead < found->hits.size()) {
        __builtin_prefetch(text.data() + found->hits[known + kAhead].at);
      }
      const Hit& h = found->hits[known++];
      hit = h.at;
      if (!inverse) index = first + h.index;
      counted = true;
      if (h.firstKept) {
        size_t next;
        ls.confirmed = lineAt(text, hit, &next);
        ls.first = h.first;
      }
    } else if (!found || !found->all) {
      if (!scan) scan.emplace(startScan(text.substr(from, to - from), m, ls));
      hit = nextMatchingLine(*scan, pos - from);
      if (hit != npos) hit += from;
    }
    size_t end = hit == npos ? to : hit;
    if (inverse) {
      // Every line that does not match, plain: -v has no windows.
      for (size_t next; pos < end; pos = next, ++index) {
        sink.selected(ls, index, lineAt(text, pos, &next));
      }
    }
    if (hit == npos) break;
    if (!inverse && !counted) {
      index += countLines(text.data() + pos, hit - pos);
    }
    size_t next;
    lineAt(text, hit, &next);
    if (!inverse) {
      if (parts.beforeWindow && !parts.beforeWindow()) return false;
      if (!window(parts, k, text, hit, index, ls, sink)) return false;
    }
    pos = next;
    ++index;
  }
  return true;
}

}  // namespace

bool reportLines(TextParts& parts, size_t k, std::string_view text, size_t from,
                 size_t to, uint64_t index, const Matcher& m, Sink& sink,
                 bool textValid, const FoundLines* found) {
  bool whole =
      walkLines(parts, k, text, from, to, index, m, sink, textValid, found);
  // The lines it took view texts that may go once it returns.
  sink.settle();
  return whole;
}

void findHits(std::string_view text, const Matcher& m, size_t most,
              FoundLines* found, uint64_t* lines) {
  found->hits.clear();
  found->all = true;
  uint64_t index = 0;
  // Block by block of whole lines, each counted while the search has just
  // brought it into the cache.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.size();
    if (end - start > tuning.hitBlock) {
      const void* lf = std::memchr(text.data() + start + tuning.hitBlock, '\n',
                                   end - start - tuning.hitBlock);
      if (lf) end = static_cast<const char*>(lf) - text.data() + 1;
    }
    std::string_view block = text.substr(start, end - start);
    LineSearch ls{m, false, {}};
    Scan scan = startScan(block, m, ls);
    // Where the search can, it counts the lines it passes.
    LineCount count;
    scan.count = &count;
    size_t pos = 0;
    for (size_t hit, next; (hit = nextMatchingLine(scan, pos)) != npos;
         pos = next) {
      if (found->hits.size() == most) {
        // The report searches on from the last kept; the lines are still
        // counted.
        found->all = false;
        if (lines) {
          *lines = index + linesBefore(count, block.data(), hit) +
                   linesIn(text.substr(start + hit));
        }
        return;
      }
      std::string_view line = lineAt(block, hit, &next);
      const bool kept = ls.confirmed.data() == line.data() &&
                        ls.confirmed.size() == line.size();
      found->hits.push_back({start + hit,
                             index + linesBefore(count, block.data(), hit),
                             ls.first, kept});
    }
    // Later blocks' hits need this one's count; the text's last, only
    // where its lines are asked for.
    if (lines || end < text.size()) {
      index += linesBefore(count, block.data(), block.size()) +
               (block.back() != '\n');
    }
    start = end;
  }
  if (lines) *lines = index;
}

void reportText(std::string_view text, size_t from, size_t to, uint64_t index,
                const Matcher& m, Sink& sink, bool textValid) {
  TextParts one{[text](size_t) { return text; },
                [](size_t k) { return k == 0; }, nullptr};
  reportLines(one, 0, text, from, to, index, m, sink, textValid);
}
