#include "support/durable.h"

#include "support/file_ops.h"
#include "support/file_system.h"

namespace upgrade {

IoStatus ReplaceFileDurably(FileSystem& fs, const std::string& path, const std::string& temp_path,
                            ConstBytes content, const FileOwner& owner) {
  int fd = -1;
  if (int err = CreateFresh(fs, temp_path, owner, &fd)) {
    return IoError{IoAction::kCreate, err, temp_path};
  }
  auto give_up = [&](IoAction what, int err, const std::string& named) {
    if (fd >= 0) fs.Close(fd);
    fs.Unlink(temp_path);
    return IoStatus(IoError{what, err, named});
  };
  size_t put = 0;
  if (int err = fs.Write(fd, content.data(), content.size(), &put);
      err != 0 || put != content.size()) {
    return give_up(IoAction::kWrite, err, temp_path);
  }
  // A failed flush is never retried: the kernel may already have dropped the data.
  if (int err = fs.Sync(fd)) return give_up(IoAction::kFlush, err, temp_path);
  int close_err = fs.Close(fd);
  fd = -1;
  if (close_err != 0) return give_up(IoAction::kWrite, close_err, temp_path);
  if (int err = fs.Rename(temp_path, path)) return give_up(IoAction::kReplace, err, path);
  const std::string dir = DirectoryOf(path);
  if (int err = fs.SyncDir(dir)) return IoError{IoAction::kFlush, err, DirectoryName(dir)};
  return {};
}

IoStatus FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs) {
  std::set<uint64_t> flushed;
  for (const std::string& dir : dirs) {
    FileInfo info;
    const std::string at = DirectoryName(dir);
    const int looked = fs.Stat(at, &info);
    // A directory that does not exist holds no file to flush.
    if (IsMissingError(looked)) continue;
    // A file system that cannot be named is flushed all the same: it may hold a file of the pass.
    if (looked == 0 && !flushed.insert(info.device).second) continue;
    if (int err = fs.SyncFileSystem(dir)) return IoError{IoAction::kFlush, err, at};
  }
  return {};
}

}  // namespace upgrade
