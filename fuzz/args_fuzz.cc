// Random argument lists (NUL-separated) always end in settings and a term, the
// missing-term message with status 1, or a message and the usage with status 2.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "settings.h"

namespace {

// Cuts the input into an argument list, runs readCommandLine on it and aborts when the output or
// settings don't fit the status returned. The size test here comes first because the subtraction
// would wrap for a string shorter than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"wev"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  // A final NUL adds no empty argument, though two NULs in a row do.
  if (!arg.empty()) argv.push_back(arg);

  SettingsScope scope;
  CommandLine cl = readCommandLine(argv);
  const std::string usage = usageText(flagTable(), "wev");
  switch (cl.status) {
    case -1:
      if (before < 0 || after < 0) std::abort();
      // Inverse selection and context lines must never be accepted together.
      if (inverse && (before != 0 || after != 0)) std::abort();
      if (cl.dir.empty() && argv.size() > 2 && cl.dir != "") std::abort();
      if (!cl.out.empty() || !cl.err.empty()) std::abort();
      break;
    case 1:
      if (cl.out !=
          std::vector<std::string>{kUsageLine, "Missing Search Term\n"})
        std::abort();
      if (!cl.err.empty()) std::abort();
      break;
    case 2:
      // Only the ending is compared, since the message before the usage varies with the input.
      if (!cl.out.empty() || !endsWith(cl.err, usage)) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
