// The file package: classifies paths and lists the searchable text files of a
// tree in a fixed order (file/walk.h hands the same files out while it
// lists). Failures become safe answers and never reach the caller; failed
// status queries are logged. Tested by tests/file_test.cc.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace file {

/// True when path, following links, is a directory. Logs a failed stat.
bool IsDir(const std::string& path);

/// True when path itself is a symbolic link. Logs a failed lstat.
bool IsSymlink(const std::string& path);

/// True when path must not be searched: it can't be opened, or holds a line
/// (before any line of 64 KiB or more) that is not valid UTF-8. Directories
/// and links are not binary. Opening never blocks, even on a named pipe.
bool IsBinaryFile(const std::string& path);

/// Every searchable regular file below dir, depth first, each directory's
/// entries in byte order of their names. ".git" entries, links and special
/// files are left out; a directory that can't be listed contributes nothing.
std::vector<std::string> DirToArray(const std::string& dir);

/// DirToArray's walk before classification: every regular file below dir,
/// in the same order, none of them opened.
std::vector<std::string> ListFiles(const std::string& dir);

/// The rule that makes a file searchable, applied to the bytes the line
/// reader delivered from it (complete lines, or the unfinished last one):
/// true when they are valid UTF-8. A file is text when every piece is.
bool LinesAreText(const char* p, size_t n);

}  // namespace file
