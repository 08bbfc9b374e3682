// One directory as both walks of the file package read it, and the paths of
// its entries.
// Tested through tests/file_test.cc and tests/walk_test.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace file {

struct DirEntry {
  std::string name;
  bool isDir = false;  // else a regular file
};

/// The regular files and directories in the open directory fd, in byte
/// order of their names: links, special files, "." and ".." and ".git"
/// are left out. Types come from the listing; only where it can't tell is
/// an entry asked for its own status. False when the listing fails.
bool ReadDirEntries(int fd, std::vector<DirEntry>* entries);

/// The path of entry `name` of directory `dir`.
std::string ChildPath(const std::string& dir, std::string_view name);

}  // namespace file
