// The reference the stream's paths are held to: what standard input's block
// is for the whole text at once, from the reference report (reference.h,
// RE2 alone, on the pattern built from the term by the rule) and the rule
// for a long line.
#pragma once

#include <string>
#include <string_view>

#include "reference.h"
#include "settings.h"

/// The block for term searched in text, under the settings as they are.
inline std::string wholeReport(std::string_view text, std::string_view term) {
  // A line of 64 KiB or more, its LF not counted, leaves only the error.
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end - pos >= 65536) return "read /dev/stdin: line too long\n";
    pos = end + 1;
  }
  std::unique_ptr<RE2> re = ref::compile(ref::pattern(term, insensitive));
  std::string report = ref::report(text, *re, before, after, inverse);
  return report.empty() ? "" : report + "\n";
}
