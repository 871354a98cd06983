#include "support/fresh_file.h"

#include <errno.h>

#include "support/platform/process.h"

namespace upgrade {
namespace {

// Someone who plants names can plant one again between the removal and the create; a few
// attempts outlast a race, a name that keeps coming back is a failure.
constexpr int kCreateAttempts = 3;

constexpr unsigned kPermissionBits = 0777;

int GiveOwner(FileSystem& fs, int fd, const FileOwner& owner) {
  if (!owner.known) return 0;
  const int e = fs.SetOwner(fd, owner.uid, owner.gid);
  if (e == EPERM && RunningUserId() != 0) return 0;
  return e;
}

}  // namespace

FileOwner OwnerOf(const FileInfo& info) {
  return {true, info.uid, info.gid, info.mode & kPermissionBits};
}

FileOwner OwnerFor(FileSystem& fs, std::initializer_list<std::string> like,
                   const std::string& dir) {
  for (const std::string& path : like) {
    FileInfo info;
    if (fs.Stat(path, &info) == 0 && info.is_regular) return OwnerOf(info);
  }
  FileInfo info;
  if (fs.Stat(DirectoryName(dir), &info) == 0 && info.is_directory) {
    FileOwner owner = OwnerOf(info);
    owner.mode &= 0666;
    return owner;
  }
  return {};
}

int CreateFresh(FileSystem& fs, const std::string& path, const FileOwner& owner, int* fd) {
  int err = EEXIST;
  int unlink_err = 0;
  for (int attempt = 0; attempt < kCreateAttempts && err == EEXIST; ++attempt) {
    // unlink(2) removes a link itself, never what it points to, and a FIFO without opening it.
    // Whether it worked is told by the create, which fails on any entry still there.
    unlink_err = fs.Unlink(path);
    err = fs.Open(path, Intent::kCreate, fd);
  }
  if (err == EEXIST && unlink_err != 0 && !IsMissingError(unlink_err)) return unlink_err;
  if (err != 0) return err;
  err = GiveOwner(fs, *fd, owner);
  // The mode is set whatever the umask narrowed in the open.
  if (err == 0) err = fs.SetMode(*fd, owner.mode);
  if (err != 0) {
    fs.Close(*fd);
    *fd = -1;
    fs.Unlink(path);
  }
  return err;
}

}  // namespace upgrade
