// A file system wrapper for tests: it passes every operation to another file system, counts
// them, and can make a chosen operation fail with a chosen errno or write fewer bytes than asked.
// Every operation is counted, so it overrides each one; an operation the interface gains is
// forwarded by FileSystemWrapper until it is given a kind here.
//
// The usual fault loop: run a conversion with the fault at operation 1, 2, 3, ... until a run
// completes without reaching it (fired() is false), and after each run check that no file holds
// anything but its old or its complete new content.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/file_system_wrapper.h"

namespace upgrade {

enum class FsOp : uint8_t {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kReadAt,
  kWriteAt,
  kSeek,
  kTell,
  kSize,
  kTruncate,
  kSync,
  kSetMode,
  kSetOwner,
  kStatFd,
  kExists,
  kStat,
  kLinkTarget,
  kUnlink,
  kRename,
  kLink,
  kSetMTime,
  kSyncDir,
  kMakeDir,
  kSpace,
  kLockDir,
  kSyncFileSystem,
  kListDir,
  kCopyRange,
  kCount
};

using FsOpMask = uint32_t;
constexpr FsOpMask Mask(FsOp op) {
  return FsOpMask{1} << static_cast<unsigned>(op);
}
constexpr FsOpMask kAllOps = ~FsOpMask{0};
// A copy inside the system writes as a write does, and fails as one: a full disk, an I/O error.
constexpr FsOpMask kWriteOps = Mask(FsOp::kWrite) | Mask(FsOp::kWriteAt) | Mask(FsOp::kCopyRange);
// Operations that only look at the file system; a fault loop over them tests error reporting
// rather than the safety of a change.
constexpr FsOpMask kQueryOps = Mask(FsOp::kExists) | Mask(FsOp::kStat) | Mask(FsOp::kSize) |
                               Mask(FsOp::kTell) | Mask(FsOp::kSpace) | Mask(FsOp::kStatFd) |
                               Mask(FsOp::kLinkTarget) | Mask(FsOp::kListDir);

class FaultFileSystem : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& base = SystemFs()) : FileSystemWrapper(base) {}

  // The n-th operation (counting from 1, among those in `ops`) fails with `error`; with `sticky`
  // every later operation in `ops` fails too, as on a disk that has gone away.
  void FailNth(uint64_t n, int error, bool sticky = false, FsOpMask ops = kAllOps);
  // Every operation in `ops` on `path` fails with `error`. A path matches when it equals
  // `path` or ends with "/" followed by it, so a bare file name serves.
  void FailPath(const std::string& path, int error, FsOpMask ops = kAllOps);
  // The n-th write (counting write operations from 1) puts only `bytes` bytes, reporting
  // no error, as a full disk does.
  void ShortWriteNth(uint64_t n, size_t bytes);
  // Space() reports at most `bytes` available on every file system, as on a nearly full disk.
  void LimitSpace(uint64_t bytes);
  void Clear();

  // Operations seen so far, in all or of one kind.
  uint64_t count() const;
  uint64_t count(FsOp op) const;
  // Operations seen on a path (matched as in FailPath).
  uint64_t count_on(const std::string& path) const;
  // True once a fault set by FailNth or ShortWriteNth has been applied.
  bool fired() const;
  void ResetCounts();

  int Open(const std::string& path, OpenIntent intent, int* fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buf, size_t n, size_t* got) override;
  int Write(int fd, const void* buf, size_t n, size_t* put) override;
  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override;
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override;
  // Counted and failed under the path of `to`; never cut short, as a short copy is no failure.
  int CopyRange(int from, int to, size_t n, size_t* copied) override;
  int Seek(int fd, int64_t offset) override;
  int Tell(int fd, int64_t* offset) override;
  int Size(int fd, int64_t* size) override;
  int Truncate(int fd, int64_t size) override;
  int Sync(int fd) override;
  int SetMode(int fd, unsigned mode) override;
  int SetOwner(int fd, uint32_t uid, uint32_t gid) override;
  int StatFd(int fd, FileInfo* info) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int LinkTarget(const std::string& path, std::string* target) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int SetMTime(const std::string& path, time_t mtime) override;
  int SyncDir(const std::string& dir) override;
  int MakeDir(const std::string& path) override;
  int Space(const std::string& path, SpaceInfo* info) override;
  int LockDir(const std::string& dir, int* fd) override;
  int SyncFileSystem(const std::string& dir) override;
  int ListDir(const std::string& dir, std::vector<std::string>* names) override;
  // Counted and failed as opens, removals and renames of the directory's path + the name.
  int OpenDir(const std::string& dir, int* fd) override;
  int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) override;
  int UnlinkAt(int dir_fd, const std::string& name) override;
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override;

 protected:
  // Sees every operation before it is passed on: `n` counts all of them from 1, in the order
  // they come. Called outside the lock, so it may wait or end the process.
  virtual void Observe(FsOp op, const std::string& path, uint64_t n) {
    (void)op;
    (void)path;
    (void)n;
  }

 private:
  // Counts the operation and returns the errno it must fail with, or 0.
  int Check(FsOp op, const std::string& path, const std::string& path2 = std::string());
  int CheckCounted(FsOp op, const std::string& path, const std::string& path2, uint64_t* n);
  std::string PathOf(int fd) const;
  // For writes: how many bytes to pass on (n unless a short write is due).
  size_t WriteLimit(size_t n);

  mutable std::mutex mu_;
  std::array<uint64_t, static_cast<size_t>(FsOp::kCount)> counts_{};
  uint64_t total_ = 0;
  std::unordered_map<std::string, uint64_t> path_counts_;
  std::unordered_map<int, std::string> fd_paths_;

  uint64_t nth_ = 0;
  uint64_t nth_seen_ = 0;
  int nth_error_ = 0;
  bool nth_sticky_ = false;
  FsOpMask nth_ops_ = kAllOps;

  std::string fail_path_;
  int fail_path_error_ = 0;
  FsOpMask fail_path_ops_ = kAllOps;

  uint64_t short_nth_ = 0;
  uint64_t writes_seen_ = 0;
  size_t short_bytes_ = 0;

  bool fired_ = false;
  uint64_t space_limit_ = UINT64_MAX;
};

// True when `path` equals `pattern` or ends with "/" + `pattern`.
bool PathMatches(const std::string& path, const std::string& pattern);

}  // namespace upgrade
