// The file package's streaming walk: the regular files of a tree handed out
// in list order to a pool of threads while the rest of the tree is still
// being listed, by the same threads. Every directory is opened relative to
// its parent's descriptor and every file relative to its directory's, never
// through a link. Tested by tests/walk_test.cc.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace file {

/// An open directory of the walk (dir_budget.h).
struct OpenDir;

/// A regular file as the walk listed it: shown as `path` (the directory
/// argument, then "/" and a name for each level), its last `nameBytes`
/// bytes the name inside `dir`.
struct ListedFile {
  std::shared_ptr<OpenDir> dir;
  std::string path;
  size_t nameBytes = 0;
  // Set by the caller before it asks for the next file: reading this one
  // had to wait for the disk (the walk then reads ahead).
  bool waited = false;
};

/// Opens a listed file for reading, without following a link or blocking on
/// a named pipe: -1 when it can't be opened. What it is, is for the reader
/// to tell (listed_reader.h). A file without a directory of the walk is
/// opened by its path. Where the process is out of descriptors it waits for
/// one; one never had is a loss the walk reports.
int OpenListedFile(const ListedFile& f);

/// Hands the next file in list order and its place in that order (0, 1, ...);
/// false once every file has been handed out.
using NextFile = std::function<bool(ListedFile& f, size_t& index)>;

/// Runs body(next) on up to `threads` threads (fewer where the descriptor
/// limit or the system allows fewer, down to the calling thread alone) and
/// returns when all have returned. `next` hands out the files ListFiles(dir)
/// would list, in its order; the threads that call it list the directories
/// meanwhile, those the order reaches next first. Memory and descriptors are
/// bounded by the directories and files in flight, not by the tree; each
/// thread may hold two descriptors besides the walk's (a file and a
/// temporary file). A directory that can't be listed contributes nothing; a
/// directory moved away mid-walk takes only its own entries with it. False,
/// after one logged line, where the descriptor limit is too low for even one
/// thread, the top directory can't be listed, or a directory or file was
/// lost for want of a descriptor.
bool WalkInParallel(const std::string& dir, size_t threads,
                    const std::function<void(const NextFile& next)>& body);

}  // namespace file
