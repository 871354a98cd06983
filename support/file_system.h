// The file layer: every part of the program touches files through the FileSystem it is handed
// (support/platform/file_system.h), and the helpers here that the platforms share.
#pragma once

#include <string>

#include "support/platform/file_system.h"

namespace upgrade {

// Which directory entry a path names, whatever its spelling: "/bbs/msgs/a.jlr", "msgs/a.jlr",
// "msgs//a.jlr" and "msgs/./a.jlr" are one entry when msgs is /bbs/msgs. Two entries are the
// same when their directories are one directory (FileId) and their names are equal.
struct EntryId {
  FileId dir;
  // The entry's name in its directory; the whole path when its directory cannot be looked at
  // (`dir` is then unknown), so that only that spelling is the entry.
  std::string name;

  auto operator<=>(const EntryId&) const = default;
};

// 1 when the path exists, 0 when it does not, -1 when that cannot be told.
int PathPresent(FileSystem& fs, const std::string& path);

// The directory part of a file path: everything up to and including the last separator (or a
// Windows drive, "C:" of "C:users.dat"), or "" for a name in the current directory. SyncDir of "" syncs the current directory.
std::string DirectoryOf(const std::string& path);

// The entry `path` names (EntryId) in `*id`: a stat of its directory, whether or not the entry
// exists. 0, or the errno of a directory that cannot be looked at (`*id` then holds the spelling,
// as it does for a directory that does not exist): a caller that must not take two spellings of
// one file for two files fails then.
int EntryOf(FileSystem& fs, const std::string& path, EntryId* id);
// The same for the file that `path` names, a symbolic link followed (LinkTarget): the file that a
// write in place reaches.
int WrittenEntryOf(FileSystem& fs, const std::string& path, EntryId* id);

// A directory as the system names it: "" (the current directory, as DirectoryOf gives it) is ".".
std::string DirectoryName(const std::string& dir);

}  // namespace upgrade
