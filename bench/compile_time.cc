// Start-up cost of a term: compileMatcher (RE2, the literal plan and, where
// the term takes one, the Hyperscan prefilter) for each benchmark term, and
// terms given on the command line. Run by hand: build/wev_compile_time.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "matcher.h"
#include "settings.h"

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, bool>> terms = {
      {"return", false},           {"ERANGE", false},
      {"zqxjkvbw", false},         {"error", true},
      {"ERROR|WARNING|FATAL|PANIC|ABORT", false},
      {"[A-Z][a-z]+Error", false}, {"\\p{Greek}+", false},
      {"the", false},              {"\\w+_t\\b", false},
      {"Copyright", false},        {"copyright", true},
      {"a.{0,16}b", false},
  };
  for (int i = 1; i < argc; ++i) terms.emplace_back(argv[i], false);
  std::printf("| term | compile | prefilter |\n|---|---:|---|\n");
  for (const auto& [term, caseless] : terms) {
    insensitive = caseless;
    Matcher m;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = compileMatcher(buildPattern(term), &m, &error);
    auto t1 = std::chrono::steady_clock::now();
    std::printf("| %s`%s` | %.2f ms | %s |\n", caseless ? "-i " : "", term.c_str(),
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                !ok ? "invalid" : m.prefilter.db ? "yes" : "no");
  }
}
