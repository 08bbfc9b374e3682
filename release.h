// When a held report goes out, decided here alone. A stream's report (standard
// input read in chunks, or a big file in directory mode) is held until the
// search has ended well: in memory up to a bound, then in a temporary file
// (a file's item lends its own), so that a line found not to be text later
// drops all of it. A big file whose turn it is goes out as it is built
// instead, once the rest of the file is known to be text, where holding it
// would hold up the files behind it or fill memory. Tested by
// tests/release_test.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "held_report.h"
#include "ordered_output.h"
#include "sink.h"
#include "tuning.h"

/// What the choice to stop holding a report is made from.
struct ReleaseFacts {
  bool itsTurn = false;     // all output before the block's is written
  bool crowded = false;     // output waiting behind it takes half the bound
  bool inFile = false;      // part of the held report is in a file
  bool noFile = false;      // no temporary file takes the rest
  bool pastMemory = false;  // more is held in memory than its bound
};

/// Whether a report in hold should go out as it is built, once the rest of
/// the file is known to be text: only where it is its turn, and only while
/// holding it holds up the rest (the output waiting behind it crowded, the
/// report past memory into its file) or fills memory (no file to go on
/// into).
bool shouldLetOut(const ReleaseFacts& f);

/// A block's held report and the one choice of when it goes out.
class Release {
 public:
  /// Standard input's: held whole until the search has ended, memoryBound
  /// bytes in memory and the rest in a temporary file.
  explicit Release(Block& block, size_t memoryBound = tuning.streamHeld);
  /// A big file's in directory mode, item's output, shown as name: memory
  /// up to tuning.fileHeld, then the item's temporary file, and out as it
  /// is built where shouldLetOut says so. With no temporary file, a report
  /// past memory's part waits for its turn. Under -l nothing is held.
  Release(Block& block, ItemOutput& item, std::string_view name);
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  /// The report's next text, in order.
  void hold(std::string_view text);
  /// Told between chunks of the search. Where shouldLetOut says so, once,
  /// it calls restIsText, which checks the rest of the stream and says
  /// whether every line to come is text; if so, the report goes out as it
  /// is built from then on.
  void betweenChunks(const std::function<bool()>& restIsText);
  /// Ends the block as the search ended. A report already going out that
  /// then meets a change or an error stays out, cut: the error follows it,
  /// and the run is noted as having lost part of its output.
  void end(Outcome r);

 private:
  ReleaseFacts facts();
  bool wantsRestChecked();

  Block& block_;
  ItemOutput* item_ = nullptr;
  std::string name_;
  HeldReport held_;
  bool asking_ = false;   // wantsRestChecked may still say yes
  bool through_ = false;  // the report goes out as it is built
  bool started_ = false;  // part of it went out
};
