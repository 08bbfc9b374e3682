// The sizes a search runs with.
#include "tuning.h"

Tuning tuning;
