// Directory mode: fileSystemSearch lists the tree, then a pool of at most ten
// workers runs processFile on each candidate; outputs appear in list order.
// Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "ordered_output.h"
#include "search.h"

constexpr size_t kMaxWorkers = 10;

/// The path as shown to the user: without leading "./" pairs.
std::string_view displayName(std::string_view path);

/// Searches one candidate and hands its output to out, then finishes it.
/// A file that can't be opened any more produces nothing.
void processFile(const std::string& path, int64_t size, size_t index,
                 const Matcher& m, ReadBuffer& buf, OrderedOutput& out);

/// Searches every candidate of dir with up to ten workers. Ends the process
/// with status 1 when dir is not a directory.
void fileSystemSearch(const std::string& pattern, const std::string& dir);

/// The worker pool over a given candidate list, with the sizes the listing
/// saw (or none).
void searchCandidates(const std::string& pattern,
                      const std::vector<std::string>& candidates,
                      const std::vector<int64_t>& sizes = {});
