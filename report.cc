// The report. Tested by tests/search_test.cc and tests/stream_test.cc.
#include "report.h"

#include "lines.h"
#include "settings.h"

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
    sink.context(number, '-', lineAt(t, pos, &next));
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
    sink.context(index + 2 + i, '+', lineAt(t, pos, &next));
    pos = next;
  }
  if (before > 0 || after > 0) sink.separator();
  return true;
}

}  // namespace

bool reportLines(TextParts& parts, size_t k, std::string_view text, size_t from,
                 size_t to, uint64_t index, const Matcher& m, Sink& sink,
                 bool textValid) {
  // Hits are looked for in [from, to) only; windows may reach beyond it.
  LineSearch ls{m, textValid, {}};
  Scan scan = startScan(text.substr(from, to - from), m, ls);
  size_t pos = from;  // the start of the first line not yet dealt with
  while (pos < to) {
    size_t hit = nextMatchingLine(scan, pos - from);
    if (hit != npos) hit += from;
    size_t end = hit == npos ? to : hit;
    if (inverse) {
      // Every line that does not match, plain: -v has no windows.
      for (size_t next; pos < end; pos = next, ++index) {
        sink.selected(ls, index, lineAt(text, pos, &next));
      }
    } else {
      index += countLines(text.data() + pos, end - pos);
      pos = end;
    }
    if (hit == npos) break;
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

void reportText(std::string_view text, size_t from, size_t to, uint64_t index,
                const Matcher& m, Sink& sink, bool textValid) {
  TextParts one{[text](size_t) { return text; },
                [](size_t k) { return k == 0; }, nullptr};
  reportLines(one, 0, text, from, to, index, m, sink, textValid);
}
