// The search settings: set once by the entry point from the command line,
// before any search starts, then only read.
#pragma once

#include <cstdint>

#include "tuning.h"

extern int64_t before;
extern int64_t after;
extern bool insensitive;
extern bool inverse;
extern bool fileNameOnly;

/// The settings and the tuning as they were when it began, put back when it
/// ends: a test or a fuzz run sets what it needs inside one and leaves
/// nothing behind for the next.
class SettingsScope {
 public:
  SettingsScope();
  ~SettingsScope();
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  int64_t before_, after_;
  bool insensitive_, inverse_, fileNameOnly_;
  Tuning tuning_;
};
