// The search settings.
#include "settings.h"

// Holds the search defaults as unlocked globals, which a scope object copies and later restores.
int64_t before = 0;
int64_t after = 0;
bool insensitive = false;
bool inverse = false;
bool fileNameOnly = false;

SettingsScope::SettingsScope()
    : before_(before),
      after_(after),
      insensitive_(insensitive),
      inverse_(inverse),
      fileNameOnly_(fileNameOnly),
      tuning_(tuning) {}

// A setting added above but not restored here would outlive the scope.
SettingsScope::~SettingsScope() {
  before = before_;
  after = after_;
  insensitive = insensitive_;
  inverse = inverse_;
  fileNameOnly = fileNameOnly_;
  tuning = tuning_;
}
