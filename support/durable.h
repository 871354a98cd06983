// Durable replacement of a whole file: the new content goes to a temporary file beside the old
// one, is flushed to disk, and is renamed over the old name, after which the directory is
// flushed. At every moment the name holds either the complete old or the complete new content.
#pragma once

#include <set>
#include <string>

#include "support/file_system.h"
#include "support/record.h"

namespace upgrade {

enum class ReplaceFailure {
  kNone,
  kCreate,  // the temporary file could not be created
  kWrite,   // writing it failed or fell short
  kFlush,   // flushing it (or the directory afterwards) to disk failed
  kRename,  // it could not be renamed over the old name
};

// Replaces `path` by `content` through `temp_path`; the new file gets permission bits `mode`.
// On a failure before the rename the temporary file is removed and `path` is unchanged.
ReplaceFailure ReplaceFileDurably(const std::string& path, const std::string& temp_path,
                                  ConstBytes content, unsigned mode);

// Renames a finished (already flushed) file over `to` and flushes the directory. Returns the
// error code of the rename, or of the directory flush.
int32_t RenameDurably(const std::string& from, const std::string& to);

// Flushes to disk every file system that holds one of `dirs` (existing directories; "" is the
// current one), each once (syncfs): the flush pass for many files written in a row, in place of
// one fsync per file. Returns the error code of the first that failed.
int32_t FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs);

// Flushes the entries of each of `dirs` once: after a pass of renames or creations in them.
int32_t FlushDirectories(FileSystem& fs, const std::set<std::string>& dirs);

}  // namespace upgrade
