// Random lines, context counts and patterns from a small grammar, read in
// pieces and through a window of a few bytes: searchFile never crashes, its
// report is the reference's (tests/reference.h, RE2 alone) byte for byte,
// windows and -v included, and the prefilter keeps every line RE2 selects.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "search.h"
#include "settings.h"
#include "syntax.h"
#include "tests/reference.h"
#include "tuning.h"
#include "utf8.h"

namespace {

const char* const kAtoms[] = {
    "a",       "b",     "\xc3\xa9", ".",    "\\w",          "\\b",
    "\\B",     "^",     "$",        "[ab]", "[^a]",         "\\pL",
    "x*",      "(a|b)", "\\s",      "_t",   "\xce\x93",     "ab",
    "\\d",     "(?i)A", "",         ")(",   ")|(",          "k",
    "s",       "\\S",   "[a-c]",    "\\.",  "\xe2\x84\xaa", "\xc5\xbf",
    "\xcf\x83"};
// The term sits inside "(...)": a leading "?" turns that group into a flag,
// named or non-capturing group.
const char* const kLeads[] = {
    "", "", "", "", "?:", "?i:", "?s:", "?-i:", "?P<n>", ")|(", "?-m:"};
const char* const kQuantifiers[] = {"", "", "*", "+", "?", "{2}", "{0,1}"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  SettingsScope scope;
  inverse = data[0] & 1;
  insensitive = data[0] & 0x20;
  before = inverse ? 0 : (data[0] >> 1) & 3;
  after = inverse ? 0 : (data[0] >> 3) & 3;
  std::string term = kLeads[(data[1] >> 2) % (sizeof kLeads / sizeof *kLeads)];
  size_t atoms = 1 + data[1] % 4;
  size_t i = 2;
  for (size_t k = 0; k < atoms && i < size; ++k, ++i) {
    term += kAtoms[data[i] % (sizeof kAtoms / sizeof *kAtoms)];
    term += kQuantifiers[(data[i] >> 5) %
                         (sizeof kQuantifiers / sizeof *kQuantifiers)];
    if (data[i] & 0x10) term += '|';
  }
  std::string text(reinterpret_cast<const char*>(data) + i, size - i);

  // Small reads and a small window, so that dropping what the report no
  // longer needs happens within a few lines; a few dozen reads at most.
  const uint8_t sizes = data[size - 1];
  tuning.readSize = std::max<size_t>(1 + sizes % 16, text.size() / 48);
  tuning.readWindow = std::max<size_t>(1 + (sizes >> 4) * 5, text.size() / 48);

  // Compiled once a term: a corpus replays the same few thousand terms, and
  // compiling is most of a run.
  static std::map<std::string, std::unique_ptr<Matcher>> compiled;
  if (compiled.size() > 1024) compiled.clear();
  const std::string pattern = buildPattern(term);
  std::unique_ptr<Matcher>& known =
      compiled[(insensitive ? "i" : "-") + pattern];
  if (!known) {
    known = std::make_unique<Matcher>();
    std::string error;
    if (!compileMatcher(pattern, known.get(), &error)) known->re.reset();
  }
  const Matcher& m = *known;
  if (m.re) {
    int fd = memfd_create("report", 0);
    if (write(fd, text.data(), text.size()) !=
        static_cast<ssize_t>(text.size()))
      std::abort();
    lseek(fd, 0, SEEK_SET);
    ReadBuffer buf;
    Sink out(nullptr, nullptr);
    Outcome r = searchFile(fd, "in", m, buf, &out);
    close(fd);
    if (!r.error.empty() && !out.text.empty()) std::abort();

    // The report as the reference gives it, windows and -v included.
    static std::map<std::string, std::unique_ptr<RE2>> references;
    if (references.size() > 1024) references.clear();
    std::unique_ptr<RE2>& re = references[(insensitive ? "i" : "-") + pattern];
    if (!re) re = ref::compile(pattern);
    if (!re) std::abort();  // wev took a pattern RE2 refuses
    bool anyMatch = false;
    for (std::string_view line : ref::lines(text)) {
      anyMatch = anyMatch || ref::selected(*re, line);
    }
    if (r.error.empty() && r.hasMatch != anyMatch) {
      std::fprintf(stderr, "term [%s] hasMatch %d, a line matches %d\n",
                   term.c_str(), r.hasMatch, anyMatch);
      std::abort();
    }
    const std::string expected = ref::report(text, *re, before, after, inverse);
    if (r.error.empty() && out.text != expected) {
      std::fprintf(
          stderr, "term [%s] -v %d -B %ld -A %ld\nreport [%s]\nexpected [%s]\n",
          term.c_str(), inverse, static_cast<long>(before),
          static_cast<long>(after), out.text.c_str(), expected.c_str());
      std::abort();
    }
    // The prefilter on its own: every line RE2 selects holds a candidate.
    Prefilter p;
    bool cleanText = validUtf8(text) && (term.find('$') == std::string::npos ||
                                         text.find('\r') == std::string::npos);
    Node root;
    bool caseless = false;
    std::string hs;
    if (parseSyntax(buildPattern(term), &root))
      hs = prefilterPattern(root, &caseless);
    if (cleanText && makePrefilter(hs, caseless, &p)) {
      PrefilterScan scan;
      for (size_t pos = 0, next; pos < text.size(); pos = next) {
        std::string_view line = lineAt(text, pos, &next);
        if (!lineMatches(m, line)) continue;
        size_t at = nextCandidate(p, scan, text, pos);
        if (at < pos || at >= next) {
          std::fprintf(stderr,
                       "term [%s] -i %d: the prefilter drops line at %zu\n",
                       term.c_str(), insensitive, pos);
          std::abort();
        }
      }
    }
  }
  return 0;
}
