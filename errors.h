// The texts of errors, for every unit that reports one, the file package
// among them: a leaf that includes nothing of wev's. Tested by
// tests/flags_test.cc and tests/lines_test.cc.
#pragma once

#include <string>
#include <string_view>

/// The system's text for an errno value, in lower case ("is a directory").
std::string errnoText(int err);

/// s in double quotes with backslash escapes for quotes, backslashes, control
/// characters and bytes that are not UTF-8.
std::string quote(std::string_view s);
