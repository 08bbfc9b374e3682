// The command line of wev. Tested by tests/args_test.cc.
#include "args.h"

#include "flags.h"
#include "settings.h"

// Turns argv into the shared search settings and a CommandLine. readCommandLine parses against the
// table built here, writes the parsed values through the table's setting pointers, and then has
// getArgs pick term and directory from what the parser left. The status stays -1 only if both
// steps succeed.
std::vector<Flag> flagTable() {
  return {
      {.name = "i",
       .kind = FlagKind::Bool,
       .help = "Case insensitive search",
       .boolSetting = &insensitive},
      {.name = "v",
       .kind = FlagKind::Bool,
       .help = "Return lines that do not match the search term",
       .boolSetting = &inverse},
      {.name = "l",
       .kind = FlagKind::Bool,
       .help = "Print filenames with matches",
       .boolSetting = &fileNameOnly},
      {.name = "A",
       .kind = FlagKind::Int,
       .help = "Return this many lines after the matching line",
       .nonNegative = true,
       .intSetting = &after},
      {.name = "B",
       .kind = FlagKind::Int,
       .help = "Return this many lines before the matching line",
       .nonNegative = true,
       .intSetting = &before},
  };
}

bool getArgs(const std::vector<std::string>& rest, std::string* term,
             std::string* dir) {
  std::vector<const std::string*> kept;
  for (const std::string& a : rest) {
    // The empty test guards a[0] and also keeps "" as a positional argument, so an empty term
    // counts as given.
    if (a.empty() || a[0] != '-') kept.push_back(&a);
  }
  // Neither output has been written at this point.
  if (kept.empty()) return false;
  *term = *kept[0];
  *dir = kept.size() > 1 ? *kept[1] : ".";
  // "/" stays the root directory: never remove the first character.
  size_t keep = dir->size();
  while (keep > 1 && (*dir)[keep - 1] == '/') --keep;
  // "src//" shrinks from 5 characters to 3, "//" to "/", and an empty directory stays empty.
  dir->resize(keep);
  return true;
}

CommandLine readCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  std::string program = argv.empty() ? "wev" : argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  std::vector<Flag> flags = flagTable();
  ParseResult parsed = parseFlags(flags, args);
  if (parsed.status != ParseStatus::Ok) {
    // Only an error brings a message; other outcomes that stop here print the usage text alone.
    if (parsed.status == ParseStatus::Error) cl.err = parsed.message + "\n";
    cl.err += usageText(flags, program);
    cl.status = 2;
    return cl;
  }

  // Runs only after the whole parse succeeded, so a bad flag leaves the settings as they were. A
  // null pointer marks the kind of setting the flag does not fill.
  for (const Flag& f : flags) {
    if (f.boolSetting) *f.boolSetting = f.boolValue;
    if (f.intSetting) *f.intSetting = f.intValue;
  }
  // Every line that does not match is printed plain: -v has no windows.
  if (inverse) before = after = 0;

  // parsed.rest is an offset into args, which lacks the program name, not into argv.
  std::vector<std::string> rest(args.begin() + parsed.rest, args.end());
  if (!getArgs(rest, &cl.term, &cl.dir)) {
    cl.out = {kUsageLine, "Missing Search Term\n"};
    cl.status = 1;
  }
  return cl;
}
