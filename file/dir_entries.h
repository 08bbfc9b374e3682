// One directory as both walks of the file package read it.
// Tested through tests/file_test.cc and tests/walk_test.cc.
#pragma once

#include <string>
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

}  // namespace file
