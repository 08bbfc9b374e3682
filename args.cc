// The command line of wev. Tested by tests/args_test.cc.
#include "args.h"

#include "flags.h"
#include "settings.h"

namespace {

std::vector<Flag> declareFlags() {
  std::vector<Flag> flags;
  flags.push_back({"i", FlagKind::Bool, "Case insensitive search"});
  flags.push_back(
      {"v", FlagKind::Bool, "Return lines that do not match the search term"});
  flags.push_back({"l", FlagKind::Bool, "Print filenames with matches"});
  flags.push_back({"A", FlagKind::Int,
                   "Return this many lines after the matching line", true});
  flags.push_back({"B", FlagKind::Int,
                   "Return this many lines before the matching line", true});
  return flags;
}

const Flag& flag(const std::vector<Flag>& flags, const char* name) {
  for (const Flag& f : flags) {
    if (f.name == name) return f;
  }
  return flags.front();  // unreachable: every name asked for is declared
}

}  // namespace

bool getArgs(const std::vector<std::string>& rest, std::string* term,
             std::string* dir) {
  std::vector<const std::string*> kept;
  for (const std::string& a : rest) {
    if (a.empty() || a[0] != '-') kept.push_back(&a);
  }
  if (kept.empty()) return false;
  *term = *kept[0];
  *dir = kept.size() > 1 ? *kept[1] : ".";
  // "/" stays the root directory: never remove the first character.
  size_t keep = dir->size();
  while (keep > 1 && (*dir)[keep - 1] == '/') --keep;
  dir->resize(keep);
  return true;
}

CommandLine readCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  std::string program = argv.empty() ? "wev" : argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  std::vector<Flag> flags = declareFlags();
  ParseResult parsed = parseFlags(flags, args);
  if (parsed.status != ParseStatus::Ok) {
    if (parsed.status == ParseStatus::Error) cl.err = parsed.message + "\n";
    cl.err += usageText(flags, program);
    cl.status = 2;
    return cl;
  }

  before = flag(flags, "B").intValue;
  after = flag(flags, "A").intValue;
  insensitive = flag(flags, "i").boolValue;
  inverse = flag(flags, "v").boolValue;
  fileNameOnly = flag(flags, "l").boolValue;
  if (inverse) before = after = 0;

  std::vector<std::string> rest(args.begin() + parsed.rest, args.end());
  if (!getArgs(rest, &cl.term, &cl.dir)) {
    cl.out = {kUsageLine, "Missing Search Term\n"};
    cl.status = 1;
  }
  return cl;
}
