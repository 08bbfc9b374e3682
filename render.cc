// What a report prints. Tested by tests/search_test.cc, tests/e2e_test.cc
// and tests/dir_search_test.cc.
#include "render.h"

#include <charconv>
#include <cstring>

#include "utf8.h"

namespace {

// The colour templates, split once into the bytes around their argument.
constexpr std::string_view kTermOpen =
    searchTermColor.substr(0, searchTermColor.find("$1"));
constexpr std::string_view kTermClose =
    searchTermColor.substr(searchTermColor.find("$1") + 2);
constexpr std::string_view kNameOpen =
    fileNameColor.substr(0, fileNameColor.find("%s"));
constexpr std::string_view kNameClose =
    fileNameColor.substr(fileNameColor.find("%s") + 2);
constexpr std::string_view kNumOpen =
    lineNumColor.substr(0, lineNumColor.find("%d"));
constexpr std::string_view kNumClose =
    lineNumColor.substr(lineNumColor.find("%s") + 2);

char markerOf(ReportLine::Kind k) {
  switch (k) {
    case ReportLine::Kind::Before:
      return '-';
    case ReportLine::Kind::After:
      return '+';
    default:
      return ':';
  }
}

// Writes bytes at p, returning where they end.
char* put(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// Writes line at p, each of spans wrapped in the search-term colour.
char* putWrapped(char* p, std::string_view line, const Span* spans,
                 size_t count) {
  size_t copied = 0;
  for (size_t k = 0; k < count; ++k) {
    p = put(p, line.substr(copied, spans[k].start - copied));
    p = put(p, kTermOpen);
    p = put(p, line.substr(spans[k].start, spans[k].end - spans[k].start));
    p = put(p, kTermClose);
    copied = spans[k].end;
  }
  return put(p, line.substr(copied));
}

}  // namespace

void renderLines(const ReportLines& lines, std::string& out) {
  // Written in place, within the bound the lines were taken with, rather
  // than a few bytes at a time through append.
  const size_t start = out.size();
  out.resize(start + lines.bound);
  char* p = out.data() + start;
  const Span* spans = lines.spans.data();
  for (const ReportLine& l : lines.lines) {
    if (l.kind == ReportLine::Kind::WindowEnd) {
      p = put(p, kWindowEnd);
      continue;
    }
    p = put(p, kNumOpen);
    p = std::to_chars(p, p + 20, l.number).ptr;
    *p++ = markerOf(l.kind);
    p = put(p, kNumClose);
    *p++ = ' ';
    if (l.spans == 0) {
      p = put(p, lines.textOf(l));
    } else {
      p = putWrapped(p, lines.textOf(l), spans, l.spans);
      spans += l.spans;
    }
    *p++ = '\n';
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string nameLine(std::string_view shownName) {
  std::string line;
  line += kNameOpen;
  line.append(shownName);
  line += kNameClose;
  line += '\n';
  return line;
}

void highlightSpans(LineSearch& ls, std::string_view line,
                    std::vector<Span>& spans) {
  LineMatches all(ls, line);
  std::string_view subject = all.subject();
  // Where the subject is a repaired copy, its offsets map back to line's.
  const uint32_t* origin = all.origin();
  auto orig = [&](size_t pos) { return origin ? origin[pos] : pos; };
  size_t pos = 0;
  size_t lastEnd = 0;
  bool matched = false;
  size_t ms, me;
  while (pos <= subject.size() && all.next(pos, &ms, &me)) {
    if (ms != me || !matched || ms != lastEnd) {
      spans.push_back({orig(ms), orig(me)});
    }
    matched = true;
    lastEnd = me;
    pos = ms == me ? nextChar(subject, me) : me;
  }
}

void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line) {
  LineSearch ls{m, false, {}};
  std::vector<Span> spans;
  highlightSpans(ls, line, spans);
  const size_t start = out.size();
  out.resize(start + renderedMost(line.size(), spans.size()));
  char* end = putWrapped(out.data() + start, line, spans.data(), spans.size());
  out.resize(static_cast<size_t>(end - out.data()));
}
