// The search settings, colour templates and the search of one stream:
// searchFile (line selection, windows, highlight) and stdInSearch.
// Tested by tests/search_test.cc and tests/e2e_test.cc.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "literal.h"
#include "prefilter.h"

// Written once by the entry point before any search starts, then only read.
extern int64_t before;
extern int64_t after;
extern bool insensitive;
extern bool inverse;
extern bool fileNameOnly;

inline constexpr std::string_view fileNameColor = "\x1b[96m%s\x1b[0m";
inline constexpr std::string_view lineNumColor = "\x1b[93m%d%s\x1b[0m";
inline constexpr std::string_view searchTermColor = "\x1b[30;42m$1\x1b[0m";

/// "(" + term + ")", prefixed by "(?i)" when `insensitive` is set.
std::string buildPattern(std::string_view term);

/// A compiled search pattern. Each thread that searches owns one, since a
/// shared RE2 contends on its DFA cache.
struct Matcher {
  std::unique_ptr<RE2> re;     // matches one line
  std::unique_ptr<RE2> bufRe;  // finds match candidates in a whole buffer
  bool mayMatchEmpty = false;  // the pattern matches the empty string
  bool endAnchor = false;      // the pattern holds a "$"
  bool nonAsciiStart = false;  // every match starts with a non-ASCII byte
  // A plan word holds U+FFFD, which a stray byte also reads as: its bytes
  // are not the only way to match it in text that is not valid UTF-8.
  bool replacementWord = false;
  LiteralPlan plan;
  std::vector<Finder> finders;  // one per plan word
  Prefilter prefilter;          // db is null where the term can't have one
};

/// Compiles pattern quietly (RE2 never writes to stderr itself). On failure
/// returns false with the message to print in *error.
bool compileMatcher(const std::string& pattern, Matcher* m, std::string* error);

/// Report text is handed on in pieces of about this size.
constexpr size_t kReportChunk = 1 << 20;

/// A matcher for a pattern that compileMatcher has already accepted once, for
/// a thread of its own.
Matcher threadMatcher(const std::string& pattern);

/// Where searchFile puts its report: the report lines joined, in `text`.
struct ReportOut {
  bool wanted = true;  // false: only the has-match flag is needed
  std::string text;    // report lines not yet handed to `flush`
  bool any = false;    // at least one report line was built
  // When set, `text` is handed to `flush` (and then cleared) each time it
  // grows past `chunk` bytes, so memory does not grow with the output.
  size_t chunk = 0;
  std::function<void(std::string&)> flush;
};

struct SearchResult {
  bool hasMatch = false;  // some line matched, whatever `inverse` says
  bool binary = false;    // textOnly, and a line was not valid UTF-8
  std::string error;      // "read NAME: REASON\n" when the reader stopped early
};

/// Reads fd to its end and appends the report of its selected lines, with
/// context, to out. `size` is a hint, as for readStream. On a read error or an
/// over-long line the report stays empty and the result carries the error line
/// instead. With textOnly, a stream that file::LinesAreText refuses is read no
/// further and gives no report, no match and no error. Never closes fd.
SearchResult searchFile(int fd, std::string_view name, const Matcher& m,
                        ReadBuffer& buf, ReportOut& out, int64_t size = -1,
                        bool textOnly = false);

/// Appends the report of the lines that start in text[from, to), the first
/// of them 0-based line `index`; context windows may reach outside [from, to)
/// within text. textValid: text is known to be valid UTF-8.
void appendReport(std::string_view text, size_t from, size_t to, uint64_t index,
                  const Matcher& m, ReportOut& out, bool textValid = false);

/// A line that matches, as findSelected finds it.
struct Selected {
  size_t start;    // where the line starts in its text
  uint64_t index;  // its 0-based line number
};

/// The lines of text that match (text's first line is 0-based line `index`),
/// for callers that build the windows themselves.
void findSelected(std::string_view text, uint64_t index, const Matcher& m,
                  std::vector<Selected>* hits);

/// Appends the report line of a selected line: number, ":", highlight, LF.
void appendSelectedLine(std::string& out, uint64_t index, const Matcher& m,
                        std::string_view line);

/// Appends a report line for a context line: its number, marker, text, LF.
void appendContextLine(std::string& out, uint64_t number, char marker,
                       std::string_view line);

/// Builds the report of a whole text at once and prints it, in pieces,
/// followed by LF; prints nothing for an empty report.
void printReport(std::string_view text, const Matcher& m);

/// Searches standard input and prints its report as one block plus LF.
void stdInSearch(const Matcher& m);

/// Whether some match of the pattern in line starts on a character boundary.
bool lineMatches(const Matcher& m, std::string_view line);

/// Whether some line of text (LF-separated lines) matches.
bool hasMatchingLine(std::string_view text, const Matcher& m);

/// Appends line with every match wrapped in the search-term colour.
void appendHighlighted(std::string& out, const Matcher& m,
                       std::string_view line);
