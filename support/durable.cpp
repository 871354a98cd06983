#include "support/durable.h"

#include "support/file_ops.h"
#include "support/file_system.h"

namespace upgrade {

ReplaceFailure ReplaceFileDurably(const std::string& path, const std::string& temp_path,
                                  ConstBytes content, const FileOwner& owner) {
  FileSystem& fs = Fs();
  int fd = -1;
  if (CreateFresh(fs, temp_path, owner, &fd) != 0) return ReplaceFailure::kCreate;
  auto give_up = [&](ReplaceFailure why) {
    if (fd >= 0) fs.Close(fd);
    fs.Unlink(temp_path);
    return why;
  };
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

}  // namespace upgrade
