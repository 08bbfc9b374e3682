// The search settings.
#include "settings.h"

int64_t before = 0;
int64_t after = 0;
bool insensitive = false;
bool inverse = false;
bool fileNameOnly = false;
