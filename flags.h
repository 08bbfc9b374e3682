// The small command-line parser: declared flags, the parse loop with its
// messages, and the usage text. Tested by tests/flags_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FlagKind { Bool, Int };

struct Flag {
  std::string name;
  FlagKind kind;
  std::string help;
  bool nonNegative = false;  // an Int flag that refuses values below zero
  bool boolValue = false;
  int64_t intValue = 0;
  // Where a caller's table wants the parsed value to go.
  bool* boolSetting = nullptr;
  int64_t* intSetting = nullptr;
};

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::string message;  // for Error: the line to print before the usage text
  size_t rest = 0;      // index in args of the first argument not parsed
};

/// Parses args (the arguments after the program name) into flags, stopping at
/// the first argument that is not a flag or after "--".
ParseResult parseFlags(std::vector<Flag>& flags,
                       const std::vector<std::string>& args);

/// "Usage of PROGRAM:" and one entry per flag, sorted by name.
std::string usageText(const std::vector<Flag>& flags, std::string_view program);

/// A signed 64-bit integer: optional sign, then decimal, 0x hexadecimal or
/// 0 octal digits. On failure `why` says what is wrong.
bool parseInt64(std::string_view s, int64_t* out, const char** why);

/// One of 1 t T TRUE true True 0 f F FALSE false False.
bool parseBool(std::string_view s, bool* out);
