// Raw patterns for the syntax tree: reading any bytes never crashes, and a
// pattern that RE2 takes and the tree reads selects, written back from the
// tree, the same lines as the pattern itself; the literal plan read off the
// tree holds on every line. Input: the pattern, a NUL, the text.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "finder.h"
#include "literal_plan.h"
#include "literal_term.h"
#include "prefilter.h"
#include "syntax.h"
#include "tests/syntax_print.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string pattern = input.substr(0, nul);
  std::string text = nul == std::string::npos ? "" : input.substr(nul + 1);
  Node root;
  if (!parseSyntax(pattern, &root)) return 0;
  LiteralPlan plan = planLiterals(root);
  bool caseless;
  prefilterPattern(root, &caseless);
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return 0;
  std::string printed = print(root);
  RE2 back(printed, opts);
  if (!back.ok()) {
    std::fprintf(stderr, "[%s] written back as [%s]: %s\n", pattern.c_str(),
                 printed.c_str(), back.error().c_str());
    std::abort();
  }
  if (!validUtf8(text)) return 0;
  for (size_t pos = 0, next; pos <= text.size(); pos = next + 1) {
    next = text.find('\n', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view line(text.data() + pos, next - pos);
    bool match = re.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
    if (back.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0) !=
        match) {
      std::fprintf(
          stderr, "[%s] written back as [%s] selects line at %zu differently\n",
          pattern.c_str(), printed.c_str(), pos);
      std::abort();
    }
    bool holdsWord = false;
    for (const std::string& w : plan.words)
      holdsWord = holdsWord || line.find(w) != line.npos;
    if ((plan.kind == LiteralPlan::Exact && holdsWord != match) ||
        (plan.kind == LiteralPlan::Required && match && !holdsWord)) {
      std::fprintf(stderr, "[%s]: the literal plan fails on the line at %zu\n",
                   pattern.c_str(), pos);
      std::abort();
    }
  }
  return 0;
}
