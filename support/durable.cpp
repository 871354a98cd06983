#include "support/durable.h"

#include <fcntl.h>

#include "support/file_ops.h"
#include "support/file_system.h"

namespace upgrade {

ReplaceFailure ReplaceFileDurably(const std::string& path, const std::string& temp_path,
                                  ConstBytes content, unsigned mode) {
  FileSystem& fs = Fs();
  int fd = -1;
  if (fs.Open(temp_path, O_RDWR | O_CREAT | O_TRUNC, mode, &fd) != 0) {
    return ReplaceFailure::kCreate;
  }
  auto give_up = [&](ReplaceFailure why) {
    if (fd >= 0) fs.Close(fd);
    fs.Unlink(temp_path);
    return why;
  };
  // The umask may have narrowed the bits given to open.
  if (fs.SetMode(fd, mode) != 0) return give_up(ReplaceFailure::kCreate);
  size_t put = 0;
  if (fs.Write(fd, content.data(), content.size(), &put) != 0 || put != content.size()) {
    return give_up(ReplaceFailure::kWrite);
  }
  // A failed flush is never retried: the kernel may already have dropped the data.
  if (fs.Sync(fd) != 0) return give_up(ReplaceFailure::kFlush);
  int close_err = fs.Close(fd);
  fd = -1;
  if (close_err != 0) return give_up(ReplaceFailure::kWrite);
  if (fs.Rename(temp_path, path) != 0) return give_up(ReplaceFailure::kRename);
  if (fs.SyncDir(DirectoryOf(path)) != 0) return ReplaceFailure::kFlush;
  return ReplaceFailure::kNone;
}

int32_t RenameDurably(const std::string& from, const std::string& to) {
  FileSystem& fs = Fs();
  if (int err = fs.Rename(from, to)) return ErrorCode(err);
  return ErrorCode(fs.SyncDir(DirectoryOf(to)));
}

int32_t FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs) {
  std::set<uint64_t> flushed;
  for (const std::string& dir : dirs) {
    SpaceInfo info;
    const std::string at = dir.empty() ? "." : dir;
    // A file system that cannot be named is flushed all the same: it may hold a file of the pass.
    if (fs.Space(at, &info) == 0 && !flushed.insert(info.device).second) continue;
    if (int err = fs.SyncFileSystem(dir)) return ErrorCode(err);
  }
  return kIoOk;
}

int32_t FlushDirectories(FileSystem& fs, const std::set<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (int err = fs.SyncDir(dir)) return ErrorCode(err);
  }
  return kIoOk;
}

}  // namespace upgrade
