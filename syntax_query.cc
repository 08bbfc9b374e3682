// Questions asked of a pattern's tree. Tested by tests/syntax_test.cc and
// tests/search_test.cc.
#include "syntax_query.h"

bool holds(const Node& node, Node::Kind kind) {
  if (node.kind == kind) return true;
  for (const Node& sub : node.subs) {
    if (holds(sub, kind)) return true;
  }
  return false;
}

bool mayMatchEmpty(const Node& node) {
  switch (node.kind) {
    case Node::Literal:
    case Node::AnyChar:
    case Node::Class:
    case Node::AnyByte:
      return false;
    case Node::Concat:
      for (const Node& sub : node.subs) {
        if (!mayMatchEmpty(sub)) return false;
      }
      return true;
    case Node::Alternate:
      for (const Node& sub : node.subs) {
        if (mayMatchEmpty(sub)) return true;
      }
      return false;
    case Node::Repeat:
      return node.min == 0 || mayMatchEmpty(node.subs[0]);
    case Node::Group:
      return mayMatchEmpty(node.subs[0]);
    default:
      return true;  // the empty string and every zero-width assertion
  }
}
