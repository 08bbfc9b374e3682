// Start-up cost of a term: compileMatcher (RE2, the literal plan and, where
// the term takes one, the Hyperscan prefilter) for each benchmark term, and
// terms given on the command line. Run by hand: build/wev_compile_time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "matcher.h"
#include "settings.h"

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, bool>> terms = {
      {"return", false},
      {"ERANGE", false},
      {"zqxjkvbw", false},
      {"error", true},
      {"ERROR|WARNING|FATAL|PANIC|ABORT", false},
      {"[A-Z][a-z]+Error", false},
      {"\\p{Greek}+", false},
      {"the", false},
      {"\\w+_t\\b", false},
      {"Copyright", false},
      {"copyright", true},
      {"a.{0,16}b", false},
  };
  // Word lists as a script builds them: 300 and 3 000 words, exact and -i.
  std::vector<std::string> lists;
  for (size_t count : {300, 3000}) {
    std::string list;
    unsigned seed = 1;
    for (size_t k = 0; k < count; ++k) {
      if (k) list += '|';
      for (size_t n = 0; n < 4 + k % 6; ++n) {
        seed = seed * 1103515245 + 12345;
        list += static_cast<char>('a' + (seed >> 16) % 26);
      }
    }
    terms.emplace_back(list, false);
    terms.emplace_back(list, true);
  }
  for (int i = 1; i < argc; ++i) terms.emplace_back(argv[i], false);
  std::printf("| term | compile | prefilter |\n|---|---:|---|\n");
  for (const auto& [term, caseless] : terms) {
    insensitive = caseless;
    Matcher m;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = compileMatcher(buildPattern(term), &m, &error);
    auto t1 = std::chrono::steady_clock::now();
    size_t words = std::count(term.begin(), term.end(), '|') + 1;
    std::string shown =
        words > 100 ? std::to_string(words) + " words" : "`" + term + "`";
    std::printf("| %s%s | %.2f ms | %s |\n", caseless ? "-i " : "",
                shown.c_str(),
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                !ok ? "invalid"
                : m.lineWay == LineWay::Words
                    ? (m.wordsDb.db ? "word list, Hyperscan" : "word list")
                : m.words                    ? "words"
                : m.scan == ScanMode::Folded ? "folded word"
                : m.prefilter.db             ? "yes"
                                             : "no");
  }
}
