/*
 * Passes file operations on to a target file system, counting them and making chosen ones fail.
 * Each operation first goes through Check with its path, or the path its descriptor was opened
 * with; a non-zero result is returned in place of a call to the target, except in Close, which
 * releases the descriptor first. Faults can be set by number, by path, as a shortened write or as
 * a limit on the space reported. The settings, counters and descriptor paths share one lock, which
 * is not held during calls to the target.
 */
#include "tests/testing/fault_file_system.h"

namespace upgrade {

// Matches a whole path or its last components: "users.dat" matches "data/users.dat" but not
// "data/oldusers.dat", because a '/' must stand before the matched part. An empty pattern matches
// nothing.
bool PathMatches(const std::string& path, const std::string& pattern) {
  if (pattern.empty()) return false;
  if (path == pattern) return true;
  return path.size() > pattern.size() &&
         path.compare(path.size() - pattern.size(), pattern.size(), pattern) == 0 &&
         path[path.size() - pattern.size() - 1] == '/';
}

// Counts from 1 among the operations in `ops`, starting with the next one; 0 turns the fault off.
// With n = 3 the third fails, and with `sticky` the ones after it too.
void FaultFileSystem::FailNth(uint64_t n, int error, bool sticky, FsOpMask ops) {
  std::lock_guard lock(mu_);
  nth_ = n;
  nth_seen_ = 0;
  nth_error_ = error;
  nth_sticky_ = sticky;
  nth_ops_ = ops;
  fired_ = false;
}

// Holds for every matching operation until Clear or another call, and replaces the path set
// before. These failures do not set fired_.
void FaultFileSystem::FailPath(const std::string& path, int error, FsOpMask ops) {
  std::lock_guard lock(mu_);
  fail_path_ = path;
  fail_path_error_ = error;
  fail_path_ops_ = ops;
}

// Counts both Write and WriteAt, from 1 and from this call on.
void FaultFileSystem::ShortWriteNth(uint64_t n, size_t bytes) {
  std::lock_guard lock(mu_);
  short_nth_ = n;
  writes_seen_ = 0;
  short_bytes_ = bytes;
  fired_ = false;
}

// Removes the faults and the space limit but leaves the operation counts, which ResetCounts
// clears.
void FaultFileSystem::Clear() {
  std::lock_guard lock(mu_);
  nth_ = 0;
  fail_path_.clear();
  short_nth_ = 0;
  fired_ = false;
  space_limit_ = UINT64_MAX;
}

uint64_t FaultFileSystem::count() const {
  std::lock_guard lock(mu_);
  return total_;
}

uint64_t FaultFileSystem::count(FsOp op) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<size_t>(op)];
}

uint64_t FaultFileSystem::count_on(const std::string& path) const {
  std::lock_guard lock(mu_);
  uint64_t sum = 0;
  // A rename, link or copy is counted under both of its paths, so it adds two here when both
  // match.
  for (const auto& [p, n] : path_counts_) {
    if (PathMatches(p, path)) sum += n;
  }
  return sum;
}

bool FaultFileSystem::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void FaultFileSystem::ResetCounts() {
  std::lock_guard lock(mu_);
  counts_.fill(0);
  total_ = 0;
  path_counts_.clear();
}

int FaultFileSystem::Check(FsOp op, const std::string& path, const std::string& path2) {
  uint64_t n = 0;
  // CheckCounted has released the lock when it returns, so Observe may call methods that take it.
  // Observe runs before the result is acted on, for failing operations as well.
  const int error = CheckCounted(op, path, path2, &n);
  Observe(op, path, n);
  return error;
}

// Counts the operation, then looks for a fault, so operations made to fail are in the counts too.
// `n` receives its number among all operations since the last ResetCounts.
int FaultFileSystem::CheckCounted(FsOp op, const std::string& path, const std::string& path2,
                                  uint64_t* n) {
  std::lock_guard lock(mu_);
  *n = ++total_;
  ++counts_[static_cast<size_t>(op)];
  ++path_counts_[path];
  if (!path2.empty()) ++path_counts_[path2];
  FsOpMask bit = Mask(op);
  // The path fault comes first, and an operation it fails does not move the count for FailNth
  // forward.
  if (!fail_path_.empty() && (fail_path_ops_ & bit) != 0 &&
      (PathMatches(path, fail_path_) || PathMatches(path2, fail_path_))) {
    return fail_path_error_;
  }
  if (nth_ != 0 && (nth_ops_ & bit) != 0) {
    ++nth_seen_;
    if (nth_seen_ == nth_ || (nth_sticky_ && nth_seen_ > nth_)) {
      fired_ = true;
      return nth_error_;
    }
  }
  return 0;
}

// Gives the number of bytes to pass on. Only writes that got past Check are counted, as the
// callers check first.
size_t FaultFileSystem::WriteLimit(size_t n) {
  std::lock_guard lock(mu_);
  if (short_nth_ == 0) return n;
  ++writes_seen_;
  if (writes_seen_ != short_nth_ || n == 0) return n;
  fired_ = true;
  // The chosen write is always cut short: with a limit of 10, a write of 100 passes 10 bytes, and
  // a write of 4 passes 3. A write of no bytes cannot be shortened and uses up its turn.
  return short_bytes_ < n ? short_bytes_ : n - 1;
}

// Empty for a descriptor that was not recorded; its operations are still counted, but no path
// fault matches them.
std::string FaultFileSystem::PathOf(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

int FaultFileSystem::Open(const std::string& path, OpenIntent intent, int* fd) {
  if (int e = Check(FsOp::kOpen, path)) return e;
  int r = target().Open(path, intent, fd);
  if (r == 0) {
    std::lock_guard lock(mu_);
    // Recorded only after the target has opened it, so that later calls on the descriptor can be
    // matched by path.
    fd_paths_[*fd] = path;
  }
  return r;
}

int FaultFileSystem::OpenDir(const std::string& dir, int* fd) {
  if (int e = Check(FsOp::kOpen, dir)) return e;
  int r = target().OpenDir(dir, fd);
  if (r == 0) {
    std::lock_guard lock(mu_);
    fd_paths_[*fd] = dir;
  }
  return r;
}

int FaultFileSystem::OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) {
  // Joined without a separator, so the directory must have been opened as "data/" for the result
  // to be "data/users.dat".
  const std::string path = PathOf(dir_fd) + name;
  if (int e = Check(FsOp::kOpen, path)) return e;
  int r = target().OpenAt(dir_fd, name, intent, fd);
  if (r == 0) {
    std::lock_guard lock(mu_);
    fd_paths_[*fd] = path;
  }
  return r;
}

int FaultFileSystem::UnlinkAt(int dir_fd, const std::string& name) {
  if (int e = Check(FsOp::kUnlink, PathOf(dir_fd) + name)) return e;
  return target().UnlinkAt(dir_fd, name);
}

int FaultFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
  if (int e = Check(FsOp::kRename, PathOf(from_dir) + from, PathOf(to_dir) + to)) return e;
  return target().RenameAt(from_dir, from, to_dir, to);
}

int FaultFileSystem::Close(int fd) {
  // Read before the entry is erased, since the check below still needs it.
  std::string path = PathOf(fd);
  {
    std::lock_guard lock(mu_);
    // Erased before the target closes the descriptor: after that its number may be given out
    // again, and a later erase could remove the new file's entry.
    fd_paths_.erase(fd);
  }
  // A failed close still releases the descriptor, as close(2) does on Linux.
  int r = target().Close(fd);
  // A fault set for the close takes the place of the target's own result.
  if (int e = Check(FsOp::kClose, path)) return e;
  return r;
}

int FaultFileSystem::Read(int fd, void* buf, size_t n, size_t* got) {
  *got = 0;
  // The count is already zero here, so an injected failure reports no bytes read.
  if (int e = Check(FsOp::kRead, PathOf(fd))) return e;
  return target().Read(fd, buf, n, got);
}

int FaultFileSystem::Write(int fd, const void* buf, size_t n, size_t* put) {
  *put = 0;
  if (int e = Check(FsOp::kWrite, PathOf(fd))) return e;
  // The target really writes the shortened length and reports it in `put`, so the caller sees a
  // partial write without an error.
  return target().Write(fd, buf, WriteLimit(n), put);
}

int FaultFileSystem::ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  if (int e = Check(FsOp::kReadAt, PathOf(fd))) return e;
  return target().ReadAt(fd, offset, buf, n, got);
}

int FaultFileSystem::WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) {
  *put = 0;
  if (int e = Check(FsOp::kWriteAt, PathOf(fd))) return e;
  return target().WriteAt(fd, offset, buf, WriteLimit(n), put);
}

int FaultFileSystem::CopyRange(int from, int to, size_t n, size_t* copied) {
  *copied = 0;
  // The destination goes first, as the path reported to Observe; the source is counted and matched
  // as well. WriteLimit plays no part in copies.
  if (int e = Check(FsOp::kCopyRange, PathOf(to), PathOf(from))) return e;
  return target().CopyRange(from, to, n, copied);
}

int FaultFileSystem::Seek(int fd, int64_t offset) {
  if (int e = Check(FsOp::kSeek, PathOf(fd))) return e;
  return target().Seek(fd, offset);
}

int FaultFileSystem::Tell(int fd, int64_t* offset) {
  if (int e = Check(FsOp::kTell, PathOf(fd))) return e;
  return target().Tell(fd, offset);
}

int FaultFileSystem::Size(int fd, int64_t* size) {
  if (int e = Check(FsOp::kSize, PathOf(fd))) return e;
  return target().Size(fd, size);
}

int FaultFileSystem::Truncate(int fd, int64_t size) {
  if (int e = Check(FsOp::kTruncate, PathOf(fd))) return e;
  return target().Truncate(fd, size);
}

int FaultFileSystem::Sync(int fd) {
  // A failure here means that the target was never asked to sync.
  if (int e = Check(FsOp::kSync, PathOf(fd))) return e;
  return target().Sync(fd);
}

int FaultFileSystem::SetMode(int fd, unsigned mode) {
  if (int e = Check(FsOp::kSetMode, PathOf(fd))) return e;
  return target().SetMode(fd, mode);
}

int FaultFileSystem::SetOwner(int fd, uint32_t uid, uint32_t gid) {
  if (int e = Check(FsOp::kSetOwner, PathOf(fd))) return e;
  return target().SetOwner(fd, uid, gid);
}

int FaultFileSystem::LinkTarget(const std::string& path, std::string* link) {
  if (int e = Check(FsOp::kLinkTarget, path)) return e;
  return target().LinkTarget(path, link);
}

int FaultFileSystem::StatFd(int fd, FileInfo* info) {
  if (int e = Check(FsOp::kStatFd, PathOf(fd))) return e;
  return target().StatFd(fd, info);
}

int FaultFileSystem::Exists(const std::string& path) {
  if (int e = Check(FsOp::kExists, path)) return e;
  return target().Exists(path);
}

int FaultFileSystem::Stat(const std::string& path, FileInfo* info) {
  if (int e = Check(FsOp::kStat, path)) return e;
  return target().Stat(path, info);
}

int FaultFileSystem::Unlink(const std::string& path) {
  if (int e = Check(FsOp::kUnlink, path)) return e;
  return target().Unlink(path);
}

int FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // A path fault on either name stops the rename before the target is touched, so both names stay
  // as they were.
  if (int e = Check(FsOp::kRename, from, to)) return e;
  return target().Rename(from, to);
}

int FaultFileSystem::Link(const std::string& from, const std::string& to) {
  if (int e = Check(FsOp::kLink, from, to)) return e;
  return target().Link(from, to);
}

int FaultFileSystem::SetMTime(const std::string& path, time_t mtime) {
  if (int e = Check(FsOp::kSetMTime, path)) return e;
  return target().SetMTime(path, mtime);
}

int FaultFileSystem::SyncDir(const std::string& dir) {
  if (int e = Check(FsOp::kSyncDir, dir)) return e;
  return target().SyncDir(dir);
}

int FaultFileSystem::MakeDir(const std::string& path) {
  if (int e = Check(FsOp::kMakeDir, path)) return e;
  return target().MakeDir(path);
}

int FaultFileSystem::Space(const std::string& path, SpaceInfo* info) {
  if (int e = Check(FsOp::kSpace, path)) return e;
  const int e = target().Space(path, info);
  std::lock_guard lock(mu_);
  // The limit only lowers the figure: with 500 bytes available, a limit of 200 gives 200 and a
  // limit of 900 leaves 500.
  if (e == 0 && info->available > space_limit_) info->available = space_limit_;
  return e;
}

// Changes what Space reports and nothing else; writes past the limit still go to the target. Clear
// lifts it.
void FaultFileSystem::LimitSpace(uint64_t bytes) {
  std::lock_guard lock(mu_);
  space_limit_ = bytes;
}

int FaultFileSystem::SyncFileSystem(const std::string& dir) {
  if (int e = Check(FsOp::kSyncFileSystem, dir)) return e;
  return target().SyncFileSystem(dir);
}

int FaultFileSystem::LockDir(const std::string& dir, int* fd) {
  if (int e = Check(FsOp::kLockDir, dir)) return e;
  // The descriptor is not recorded, so its later Close is counted without the directory's path.
  return target().LockDir(dir, fd);
}

int FaultFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  // On an injected failure `names` is left as the caller passed it.
  if (int e = Check(FsOp::kListDir, dir)) return e;
  return target().ListDir(dir, names);
}

}  // namespace upgrade
