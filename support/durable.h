// Durable replacement of a whole file: the new content goes to a temporary file beside the old
// one, is flushed to disk, and is renamed over the old name, after which the directory is
// flushed. At every moment the name holds either the complete old or the complete new content.
#pragma once

#include <set>
#include <string>

#include "support/console.h"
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

// Makes the file open at `*fd` under `path` a file of its own before it is written where it
// stands. A file with other names (hard links: a snapshot taken with `cp -al` or `rsync
// --link-dest`, or a name planted to share the data of a file elsewhere) would change under every
// one of them. Such a file is copied whole to `temp_path`, created anew (CreateFresh) with its
// owner, group and permission bits; the copy is flushed and renamed over the file (over the one a
// symbolic link at `path` names, with `temp_path`'s name in that file's directory), the directory
// flushed, and `*fd` becomes the copy's descriptor, open for reading and writing: what follows
// is written under this name alone, the other names keep the old content. One line on the
// standard error of `console` names the file. A file with one name is left as it is. The error
// names the step that failed; nothing is left at the temporary name, and `*fd` is then still the
// old file's before the rename, closed (-1) from the rename on (Windows replaces no open file).
IoStatus WriteUnderThisNameOnly(FileSystem& fs, const std::string& path,
                                const std::string& temp_path, int* fd, Console& console);

// Flushes to disk every file system that holds one of `dirs` ("" is the current one), each once
// (syncfs): the flush pass for many files written in a row, in place of one fsync per file. A
// directory that does not exist is passed over. The first failure names its directory.
IoStatus FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs);

}  // namespace upgrade
