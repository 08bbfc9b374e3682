// The small command-line parser. Tested by tests/flags_test.cc.
#include "flags.h"

#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "utf8.h"

namespace {

// Digits of all bases share one mapping. Any other character yields 99, above every base
// parseInt64 uses, so its d >= base test rejects bad characters and too-large digits alike.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The pointer reaches into the caller's vector, so values stored through it land in the caller's
// flags. Where names repeat, the first entry wins.
Flag* findFlag(std::vector<Flag>& flags, std::string_view name) {
  for (Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// *out is written only on success, while *why is set up front and holds text even then.
bool parseInt64(std::string_view s, int64_t* out, const char** why) {
  *why = "not a number";
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" fails both size tests and stays decimal. "0x" loses its prefix and is refused as
  // empty, and "08" is refused because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate the magnitude unsigned so that INT64_MIN is representable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    // Tests v * base + d > limit without overflowing. For "9223372036854775808", v is
    // 922337203685477580 at the last digit: the positive limit gives 922337203685477579, an
    // overflow, while with a minus sign the limit is one higher and the digit fits.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // The scan goes on, so a bad character further along is still reported as "not a number".
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (overflow) {
    *why = "value out of range";
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool parseBool(std::string_view s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0",     "f",     "F",
                                       "FALSE", "false", "False"};
  for (const char* w : kTrue) {
    if (s == w) return *out = true, true;
  }
  for (const char* w : kFalse) {
    if (s == w) return *out = false, true;
  }
  return false;
}

// Values are stored as the loop goes, so flags before an error keep theirs, and a repeated flag
// takes its last value.
ParseResult parseFlags(std::vector<Flag>& flags,
                       const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.status = ParseStatus::Error;
    r.message = std::move(msg);
    r.rest = i;
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags and is consumed
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    bool hasValue = eq != std::string_view::npos;
    std::string_view value = hasValue ? body.substr(eq + 1) : "";
    // Tested before the lookup, so a declared flag named h or help would never be reached.
    if (name == "h" || name == "help") {
      r.status = ParseStatus::Help;
      r.rest = i;
      return r;
    }
    Flag* f = findFlag(flags, name);
    if (f == nullptr) {
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (f->kind == FlagKind::Bool) {
      if (!hasValue) {
        f->boolValue = true;
      } else if (!parseBool(value, &f->boolValue)) {
        return fail("invalid boolean value " + quote(value) + " for -" +
                    f->name + ": not a boolean word (true or false)");
      }
      // A Bool flag never takes the next argument: in "-v false", "false" ends the parsing.
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + f->name);
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[i++];
    }
    const char* why = nullptr;
    int64_t v = 0;
    if (!parseInt64(value, &v, &why)) {
      return fail("invalid value " + quote(value) + " for flag -" + f->name +
                  ": " + why);
    }
    if (f->nonNegative && v < 0) {
      return fail("invalid value " + quote(value) + " for flag -" + f->name +
                  ": must not be negative");
    }
    f->intValue = v;
  }
  r.rest = i;
  return r;
}

std::string usageText(const std::vector<Flag>& flags,
                      std::string_view program) {
  // Sorting pointers leaves the caller's flags in their own order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string u = "Usage of ";
  u.append(program);
  u += ":\n";
  for (const Flag* f : sorted) {
    u += "  -" + f->name;
    if (f->kind == FlagKind::Int) {
      u += " int\n    \t";
    } else {
      u += "\t";
    }
    u += f->help + "\n";
  }
  return u;
}
