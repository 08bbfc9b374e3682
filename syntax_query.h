// Questions asked of a pattern's tree (syntax.h), for the shortcuts in front
// of RE2. Tested by tests/syntax_test.cc and tests/search_test.cc.
#pragma once

#include "syntax.h"

/// Whether node or anything below it is of the given kind.
bool holds(const Node& node, Node::Kind kind);

/// Whether some match of node may be empty somewhere in a line: it can match
/// without consuming a character, each zero-width assertion counted as one
/// that may hold (so \b may, though it never matches the empty string).
bool mayMatchEmpty(const Node& node);
