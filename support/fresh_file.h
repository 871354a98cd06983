// Creating a file in a directory that others may write to. The data directory of a board is
// often writable by the board's own user and its add-on programs while the sysop runs the
// program as root: whatever stands at a name the program creates (a stale file, a symbolic link
// to a file elsewhere, a hard link to one, a FIFO) may have been put there by someone else, and
// must never be written through, opened, or have its mode changed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/file_system.h"
#include "support/io_error.h"

namespace upgrade {

// The owner, group and permission bits a created file is given.
struct FileOwner {
  // False: no owner to copy; the file keeps the creator's owner and group.
  bool known = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned mode = 0644;
};

// The owner, group and permission bits (rwx of user, group and others) of an existing file.
FileOwner OwnerOf(const FileInfo& info);

// The owner a file built from others takes: that of the first of `like` that is an existing
// regular file (the file it replaces first, then the files it is built from), or else that of
// `dir`, the directory it is created in, whose mode loses its execute bits. Unknown when none
// of them can be looked at.
FileOwner OwnerFor(FileSystem& fs, std::initializer_list<std::string> like, const std::string& dir);

// Creates `path` as a new, empty file open for reading and writing, in `*fd`: an entry that
// holds the name now is removed first without being followed, and the file is created
// exclusively (Intent::kCreate), so that nothing but the new file is ever opened. The new file gets
// `owner` through its own descriptor, group and owner before the permission bits (until then it
// is readable by its creator alone). A sysop who is not root cannot give a file away: an owner
// that cannot be set then is left, the permission bits are still set. Returns 0 or an errno
// value; on failure nothing is left at `path` that this call created.
int CreateFresh(FileSystem& fs, const std::string& path, const FileOwner& owner, int* fd);

}  // namespace upgrade
