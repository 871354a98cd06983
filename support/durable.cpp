#include "support/durable.h"

#include <vector>

#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"

namespace upgrade {
namespace {

constexpr size_t kCopyBlock = 1 << 16;

// Copies the whole file open at `from` into the empty file open at `to`. The error names `path`
// for a failed read, `temp_path` for a failed write.
IoStatus CopyWhole(FileSystem& fs, int from, int to, const std::string& path,
                   const std::string& temp_path) {
  std::vector<char> block(kCopyBlock);
  for (int64_t offset = 0;;) {
    size_t got = 0;
    if (int err = fs.ReadAt(from, offset, block.data(), block.size(), &got)) {
      return IoError{IoAction::kRead, err, path};
    }
    if (got == 0) return {};
    size_t put = 0;
    if (int err = fs.Write(to, block.data(), got, &put); err != 0 || put != got) {
      return IoError{IoAction::kWrite, err, temp_path};
    }
    offset += static_cast<int64_t>(got);
  }
}

}  // namespace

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

IoStatus WriteUnderThisNameOnly(FileSystem& fs, const std::string& path,
                                const std::string& temp_path, int* fd, Console& console) {
  FileInfo info;
  if (int err = fs.StatFd(*fd, &info)) return IoError{IoAction::kLook, err, path};
  if (info.links <= 1) return {};
  // The file a symbolic link names is the one written, and the link stays a link.
  std::string file = path;
  if (int err = fs.LinkTarget(path, &file)) return IoError{IoAction::kLook, err, path};
  const std::string dir = DirectoryOf(file);
  const std::string temp = dir + temp_path.substr(DirectoryOf(temp_path).size());
  int copy = -1;
  if (int err = CreateFresh(fs, temp, OwnerOf(info), &copy)) {
    return IoError{IoAction::kCreate, err, temp};
  }
  IoStatus status = CopyWhole(fs, *fd, copy, path, temp);
  // The copy is on disk before its name replaces the file's, and the name before the writes
  // that follow are taken for done.
  if (int err = status.ok() ? fs.Sync(copy) : 0) status = IoError{IoAction::kFlush, err, temp};
  if (status.ok()) {
    // Windows replaces no file that is open, this program's own handle on it included: the old
    // file, which nothing writes any more, is closed first.
    fs.Close(*fd);
    *fd = -1;
    if (int err = fs.Rename(temp, file)) status = IoError{IoAction::kReplace, err, file};
  }
  if (!status.ok()) {
    fs.Close(copy);
    fs.Unlink(temp);
    return status;
  }
  *fd = copy;
  console.TellProblem(file +
                      " has other names (hard links), which keep its old content: it is written "
                      "as a file of its own");
  if (int err = fs.SyncDir(dir)) return IoError{IoAction::kFlush, err, DirectoryName(dir)};
  return {};
}

IoStatus FlushFileSystems(FileSystem& fs, const std::set<std::string>& dirs) {
  std::set<VolumeId> flushed;
  for (const std::string& dir : dirs) {
    FileInfo info;
    const std::string at = DirectoryName(dir);
    const int looked = fs.Stat(at, &info);
    // A directory that does not exist holds no file to flush.
    if (IsMissingError(looked)) continue;
    // A file system that cannot be named is flushed all the same: it may hold a file of the pass.
    if (looked == 0 && !flushed.insert(info.id.volume()).second) continue;
    if (int err = fs.SyncFileSystem(dir)) return IoError{IoAction::kFlush, err, at};
  }
  return {};
}

}  // namespace upgrade
