// A block's framing, decided here alone: in directory mode a file's block
// opens with its name line before its first report text, and under -l it is
// the name line alone, where the file is selected; every block with report
// text ends with the block end. Tested by tests/e2e_test.cc and
// tests/dir_search_test.cc.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class Block {
 public:
  using Sink = std::function<void(std::string&)>;

  /// Standard input's block, handed to sink: no name line.
  explicit Block(Sink sink) : sink_(std::move(sink)) {}
  /// A file's block in directory mode, shown as shownName.
  Block(std::string_view shownName, Sink sink);

  /// Hands on report text (nothing for none), behind the name line where it
  /// is the block's first.
  void text(std::string& t);
  /// The name line, for report text the caller hands on behind it itself (a
  /// held report); the block has report text from then on.
  std::string takeHead();
  /// Hands on the rest of the report (`rest`, perhaps empty), then the block
  /// end where the block has report text: `reported` says that report lines
  /// were built, whether or not some went out already or by another way.
  void end(std::string& rest, bool reported);
  /// The block end alone, where the block has report text.
  void end(bool reported);
  /// Under -l: the name line alone, where the file is selected (some line
  /// matches, or under -v some line does not).
  void selected(bool hasMatch);

 private:
  std::string head_;
  bool opened_ = false;
  Sink sink_;
};
