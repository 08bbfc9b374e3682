// The Hyperscan prefilter in front of RE2: for terms whose syntax means the
// same in both engines, Hyperscan finds the lines that may match and RE2
// confirms each one. Built without Hyperscan, no term has one.
// Tested by tests/prefilter_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "syntax.h"
#include "word_set.h"

struct hs_database;
struct hs_scratch;

/// Whether this build has the Hyperscan prefilter.
#if WEV_HYPERSCAN
inline constexpr bool kHaveHyperscan = true;
#else
inline constexpr bool kHaveHyperscan = false;
#endif

/// A compiled prefilter: the database is shared by every thread, read only;
/// the scratch space belongs to the thread that owns this.
struct Prefilter {
  std::shared_ptr<const hs_database> db;
  struct FreeScratch {
    void operator()(hs_scratch* s) const;
  };
  std::unique_ptr<hs_scratch, FreeScratch> scratch;
};

/// The pattern Hyperscan is given for a pattern's tree, with *caseless set
/// when Hyperscan must fold case; "" when the tree holds anything outside the
/// constructs both engines read alike, or repeats too much to compile fast.
std::string prefilterPattern(const Node& root, bool* caseless);

/// Makes a prefilter from what prefilterPattern gave, compiling it once per
/// process. False, silently, for "", when Hyperscan refuses the pattern or
/// wev was built without Hyperscan.
bool makePrefilter(const std::string& pattern, bool caseless, Prefilter* p);

/// Makes a prefilter that finds where any of words occurs as bytes (with
/// caseless[k], ASCII letters in either case), compiled once per process: a
/// line that holds none of them is no candidate. False where Hyperscan
/// refuses, a word is empty, or wev was built without Hyperscan.
bool makeWordsPrefilter(const std::vector<std::string>& words,
                        const std::vector<bool>& caseless, Prefilter* p);

/// Every occurrence in line of the words p was made of, in no order, with
/// its end and id alone. False where the scan failed.
bool wordSpans(const Prefilter& p, std::string_view line,
               std::vector<WordSpan>* out);

/// Where a scan over one text stands: the candidates of the block scanned
/// last, in order.
struct PrefilterScan {
  size_t blockEnd = 0;  // the text up to here has been scanned
  std::vector<size_t> hits;
  size_t next = 0;
};

/// An offset at or after pos (a line start) inside a line of text that may
/// hold a match, or npos. The text must be valid UTF-8 without CR bytes; a
/// line with no candidate holds no match.
size_t nextCandidate(const Prefilter& p, PrefilterScan& scan,
                     std::string_view text, size_t pos);
