// The bytes a report is made of, spelled once for every test and fuzz
// target: a change to what a line looks like is a change here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kCyan[] = "\x1b[96m";
inline constexpr char kYellow[] = "\x1b[93m";
inline constexpr char kGreen[] = "\x1b[30;42m";
inline constexpr char kReset[] = "\x1b[0m";

/// "\x1b[93m7:\x1b[0m " and friends: a report line's number and marker.
inline std::string num(uint64_t n, char marker) {
  return kYellow + std::to_string(n) + marker + kReset + " ";
}
/// A highlighted span.
inline std::string hl(std::string_view s) {
  return kGreen + std::string(s) + kReset;
}
/// A file's name line.
inline std::string name(std::string_view s) {
  return kCyan + std::string(s) + kReset + "\n";
}
