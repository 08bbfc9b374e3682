// Writes the man page and the shell completions from their templates with
// the flag table filled in, so that a flag is declared once. Run by the
// build: flag_docs TEMPLATE OUTPUT. Each %NAME% below is replaced; a help
// text that a shell or roff would read as syntax stops the build.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"

namespace {

bool isInt(const Flag& f) { return f.kind == FlagKind::Int; }

// Each flag's name, as the usage text spells it, in the usage text's order.
std::vector<Flag> sortedFlags() {
  std::vector<Flag> flags = flagTable();
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return flags;
}

std::map<std::string, std::string> fills(const std::vector<Flag>& flags) {
  std::string man, bashHelp, bashInt, words, spaced, zsh, fish;
  for (const Flag& f : flags) {
    const std::string dash = "-" + f.name;
    man += ".TP\n";
    man += isInt(f) ? ".BI \\-" + f.name + " \" int\"\n"
                    : ".B \\-" + f.name + "\n";
    man += f.help + "\n";
    bashHelp += "#   " + dash + "  " + f.help + "\n";
    words += (words.empty() ? "" : " ") + dash;
    zsh += "  '*" + dash + "[" + f.help + "]" + (isInt(f) ? ":count: " : "") +
           "' \\\n";
    fish += "complete -c wev -o " + f.name + (isInt(f) ? " -x" : "") + " -d '" +
            f.help + "'\n";
    if (isInt(f)) {
      bashInt += (bashInt.empty() ? "" : " | ") + dash + " | -" + dash;
      spaced += (spaced.empty() ? "" : " ") + dash + " -" + dash;
    }
  }
  // Each fill ends where its template line ended: no LF of its own.
  for (std::string* s : {&man, &bashHelp, &zsh, &fish}) s->pop_back();
  return {{"%MAN_FLAGS%", man},          {"%BASH_HELP%", bashHelp},
          {"%BASH_INT_FLAGS%", bashInt}, {"%FLAG_WORDS%", words},
          {"%INT_FLAGS%", spaced},       {"%ZSH_FLAGS%", zsh},
          {"%FISH_FLAGS%", fish}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: flag_docs TEMPLATE OUTPUT\n";
    return 2;
  }
  const std::vector<Flag> flags = sortedFlags();
  for (const Flag& f : flags) {
    // Quotes, brackets, colons and backslashes mean something to the shells'
    // completion syntax or to roff; a leading dot or quote to roff alone.
    if (f.help.find_first_of("'[]:\\\"") != std::string::npos ||
        f.help.empty() || f.help[0] == '.') {
      std::cerr << "flag_docs: help text of -" << f.name
                << " needs quoting: " << f.help << "\n";
      return 1;
    }
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "flag_docs: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string out = text.str();
  for (const auto& [token, fill] : fills(flags)) {
    for (size_t at; (at = out.find(token)) != std::string::npos;) {
      out.replace(at, token.size(), fill);
    }
  }
  for (size_t at = out.find('%'); at != std::string::npos;
       at = out.find('%', at + 1)) {
    size_t end = out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at + 1);
    if (end != std::string::npos && end > at + 1 && out[end] == '%') {
      std::cerr << "flag_docs: unknown " << out.substr(at, end + 1 - at)
                << " in " << argv[1] << "\n";
      return 1;
    }
  }
  std::ofstream file(argv[2]);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "flag_docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
