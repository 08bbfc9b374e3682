// The reference the stream's paths are held to: what searching the whole
// text at once prints for standard input.
#pragma once

#include <string>
#include <string_view>

#include "lines.h"
#include "report.h"

inline std::string wholeReport(std::string_view text, const Matcher& m) {
  size_t from = 0;
  if (findLongLine(text.data(), text.size(), &from)) {
    return "read /dev/stdin: line too long\n";
  }
  Sink out(nullptr, nullptr);
  reportText(text, 0, text.size(), 0, m, out);
  return out.reported() ? out.text + "\n" : "";
}
