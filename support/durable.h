// Durable replacement of a whole file: the new content goes to a temporary file beside the old
// one, is flushed to disk, and is renamed over the old name, after which the directory is
// flushed. At every moment the name holds either the complete old or the complete new content.
#pragma once

#include <set>
#include <string>

#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/io_error.h"
#include "support/record.h"

namespace upgrade {

// Replaces `path` by `content` through `temp_path`, created anew (CreateFresh) with `owner`.
// On a failure before the rename the temporary file is removed and `path` is unchanged. The
// error says which step failed: kCreate (the temporary file, its owner and mode), kWrite, kFlush
// (the file or, after the rename, the directory) or kReplace (the rename).
IoStatus ReplaceFileDurably(FileSystem& fs, const std::string& path, const std::string& temp_path,
                            ConstBytes content, const FileOwner& owner);

// Flushes to disk every file system that holds one of `dirs` ("" is the current one), each once
// (syncfs): the flush pass for many files written in a row, in place of one fsync per file. A
// directory that does not exist is passed over. The first failure names its directory.
IoStatus FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs);

}  // namespace upgrade
