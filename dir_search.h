// Directory mode: fileSystemSearch runs a pool of at most ten workers over
// the streaming walk; each file is read once to classify and search it (a
// big file in pieces), and outputs appear in list order. searchFiles does
// the same over a listing made beforehand.
// Tested by tests/e2e_test.cc and tests/dir_search_test.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "file/listed_reader.h"
#include "lines.h"
#include "ordered_output.h"
#include "search.h"

constexpr size_t kMaxWorkers = 10;

/// The path as shown to the user: without leading "./" pairs.
std::string_view displayName(std::string_view path);

/// A file wev must not read back: its own standard output, when that is a
/// regular file (dev 0 and ino 0 when it is not).
using FileId = file::FileId;

/// Opens, classifies and searches one file of the listing, reading it once,
/// and hands its output to out, then finishes it. A file that can't be opened
/// any more, is not text, or is `skip`, produces nothing.
void processFile(const std::string& path, size_t index, const Matcher& m,
                 ReadBuffer& buf, OrderedOutput& out, FileId skip);

/// Searches every text file below dir with up to ten workers, which list the
/// tree as they go. Ends the process with status 1 when dir is not a
/// directory, and with status 2, after what it found, when descriptors ran
/// out for some of the tree (the walk has said so on stderr).
void fileSystemSearch(const std::string& pattern, const std::string& dir);

/// The worker pool over the files of a listing, in its order.
void searchFiles(const std::string& pattern,
                 const std::vector<std::string>& files);
