// The command line of wev: its flag table, the positional arguments and the
// outcome of reading them. Kept apart from main() so that tests and the fuzzer
// can drive it. Tested by tests/args_test.cc and tests/e2e_test.cc.
#pragma once

#include <string>
#include <vector>

#include "flags.h"

inline constexpr char kUsageLine[] = "wev [flags] <search> [directory='./']\n";

/// What reading the command line decided. With status -1 the search goes on
/// with term and dir, and the settings have been filled in; otherwise the
/// process prints `out` (each piece one write) and `err`, and exits.
struct CommandLine {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
  std::string term;
  std::string dir;
};

/// wev's flags, each with the setting it fills: the one list the usage
/// text, the man page's flag list and the completions are made from
/// (doc/flag_docs.cc writes the last two at build time).
std::vector<Flag> flagTable();

/// Parses argv (program name first) and fills in the search settings.
CommandLine readCommandLine(const std::vector<std::string>& argv);

/// The search term and directory from the arguments the flag parser left:
/// arguments starting with "-" are dropped, the directory defaults to "." and
/// loses trailing slashes. False when no term is left.
bool getArgs(const std::vector<std::string>& rest, std::string* term,
             std::string* dir);
