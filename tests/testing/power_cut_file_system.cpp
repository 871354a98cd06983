#include "tests/testing/power_cut_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace upgrade::testing {
namespace {

std::string Parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Resolved(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), buf) == nullptr) return "";
  return buf;
}

bool ReadAll(int fd, std::vector<char>* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t r = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The directory of the file behind `fd` (resolved), or "" when that cannot be told.
std::string DirectoryOfFd(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return Parent(std::string(buf, static_cast<size_t>(n)));
}

// Our own descriptor of the file behind `fd`, which the program may have opened write-only.
int Reopen(int fd, int flags) {
  return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
}

// What a flush of a directory or its file system needs: the directory. The real disk is never
// asked to flush, as the power is lost only in the double's books; flushes of the whole file
// system, shared with every other program, would cost more than the rest of a run.
int DirectoryThere(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(const std::string& scratch_dir, FileSystem& target)
    : FileSystemWrapper(target), scratch_(scratch_dir) {
  std::error_code ec;
  std::filesystem::create_directories(scratch_, ec);
  scratch_ = Resolved(scratch_);
}

PowerCutFileSystem::~PowerCutFileSystem() {
  for (auto& [key, file] : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
  for (DirChange& change : changes_) Forget(change);
}

void PowerCutFileSystem::CutAt(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_at_ = n;
}

void PowerCutFileSystem::CutNow() {
  std::lock_guard<std::mutex> lock(mu_);
  off_ = true;
}

bool PowerCutFileSystem::cut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return off_;
}

uint64_t PowerCutFileSystem::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void PowerCutFileSystem::SeparateDirectories(bool separate) {
  std::lock_guard<std::mutex> lock(mu_);
  separate_ = separate;
}

void PowerCutFileSystem::CutAtChange(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_at_change_ = n;
}

uint64_t PowerCutFileSystem::changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changing_ops_;
}

bool PowerCutFileSystem::Off(bool changes) {
  ++count_;
  if (changes) ++changing_ops_;
  if (cut_at_ != 0 && count_ >= cut_at_) off_ = true;
  if (changes && cut_at_change_ != 0 && changing_ops_ >= cut_at_change_) off_ = true;
  return off_;
}

void PowerCutFileSystem::RememberOpen(int private_fd, const struct stat& st, bool empty) {
  const InodeKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (files_.count(key) != 0 || private_fd < 0) {
    if (private_fd >= 0) ::close(private_fd);
    return;
  }
  Unflushed file;
  file.fd = private_fd;
  file.writable = (::fcntl(private_fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  file.mode = st.st_mode & 07777;
  file.mtime = st.st_mtim;
  // A file just created holds nothing on disk until it is flushed.
  if (!empty && !ReadAll(private_fd, &file.content)) file.content.clear();
  files_.emplace(key, std::move(file));
}

void PowerCutFileSystem::Remember(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (files_.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) return;
  int own = Reopen(fd, O_RDWR);
  if (own < 0) own = Reopen(fd, O_RDONLY);
  RememberOpen(own, st, false);
}

void PowerCutFileSystem::RememberPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (files_.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) return;
  int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (own < 0) own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RememberOpen(own, st, false);
}

bool PowerCutFileSystem::Locate(const std::string& path, std::string* dir, uint64_t* device,
                                std::string* full) {
  *dir = Resolved(Parent(path));
  struct stat st;
  if (dir->empty() || ::stat(dir->c_str(), &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *full = (*dir == "/" ? "" : *dir) + "/" + BaseName(path);
  return true;
}

std::string PowerCutFileSystem::Aside(const std::string& path) {
  const std::string aside = scratch_ + "/aside." + std::to_string(++asides_);
  return ::link(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

void PowerCutFileSystem::Record(Change kind, const std::vector<std::string>& entries,
                                const std::string& aside, const std::string& full,
                                const std::string& full2) {
  DirChange change{kind, full, full2, aside, {}};
  for (const std::string& entry : entries) {
    std::string dir;
    uint64_t device = 0;
    std::string ignored;
    if (Locate(entry, &dir, &device, &ignored)) change.unflushed_dirs[dir] = device;
  }
  changes_.push_back(std::move(change));
}

void PowerCutFileSystem::Forget(DirChange& change) {
  if (!change.aside.empty()) ::unlink(change.aside.c_str());
  change.aside.clear();
}

void PowerCutFileSystem::Flushed(const std::string& dir, uint64_t device, bool whole_file_system) {
  std::vector<DirChange> pending;
  for (DirChange& change : changes_) {
    for (auto it = change.unflushed_dirs.begin(); it != change.unflushed_dirs.end();) {
      const bool covered = whole_file_system ? it->second == device : it->first == dir;
      it = covered ? change.unflushed_dirs.erase(it) : std::next(it);
    }
    if (change.unflushed_dirs.empty()) {
      Forget(change);
    } else {
      pending.push_back(std::move(change));
    }
  }
  changes_ = std::move(pending);
  if (!whole_file_system) return;
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->first.first != device) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = files_.erase(it);
  }
}

void PowerCutFileSystem::Undo(const DirChange& change, Reverted* result) {
  auto fail = [&](const char* what, const std::string& path) {
    result->problems += std::string(what) + " " + path + ": " + std::strerror(errno) + "\n";
  };
  switch (change.kind) {
    case Change::kCreate:
    case Change::kLink:
      if (::unlink(change.path.c_str()) != 0) fail("unlink", change.path);
      break;
    case Change::kMakeDir: {
      // Whatever was made inside it goes with it.
      std::error_code ec;
      std::filesystem::remove_all(change.path, ec);
      if (ec) result->problems += "remove " + change.path + ": " + ec.message() + "\n";
      break;
    }
    case Change::kRename:
      if (::rename(change.path2.c_str(), change.path.c_str()) != 0) {
        fail("rename back", change.path2);
      } else if (!change.aside.empty() && ::link(change.aside.c_str(), change.path2.c_str())) {
        fail("link back", change.path2);
      }
      break;
    case Change::kUnlink:
      if (change.aside.empty() || ::link(change.aside.c_str(), change.path.c_str()) != 0) {
        fail("link back", change.path);
      }
      break;
  }
  ++result->entries;
}

PowerCutFileSystem::Reverted PowerCutFileSystem::RevertUnsynced() {
  std::lock_guard<std::mutex> lock(mu_);
  Reverted result;
  for (int fd : open_fds_) target().Close(fd);
  open_fds_.clear();
  dir_paths_.clear();
  for (auto& [key, file] : files_) {
    std::vector<char> now;
    struct stat st;
    const bool same = ReadAll(file.fd, &now) && now == file.content && ::fstat(file.fd, &st) == 0 &&
                      (st.st_mode & 07777) == file.mode;
    if (!same) {
      if (!file.writable || !WriteAll(file.fd, file.content)) {
        result.problems += "content of inode " + std::to_string(key.second) + " not put back\n";
      }
      ++result.files;
    }
    // Writing the content back moved the time on: it goes back last.
    const struct timespec times[2] = {{0, UTIME_OMIT}, file.mtime};
    ::fchmod(file.fd, file.mode);
    ::futimens(file.fd, times);
    ::close(file.fd);
  }
  files_.clear();
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) Undo(*it, &result);
  for (DirChange& change : changes_) Forget(change);
  changes_.clear();
  count_ = 0;
  changing_ops_ = 0;
  cut_at_ = 0;
  cut_at_change_ = 0;
  off_ = false;
  return result;
}

int PowerCutFileSystem::Open(const std::string& path, OpenIntent intent, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool creates = intent.intent == Intent::kCreate;
  if (Off(creates)) return EIO;
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  const int e = target().Open(path, intent, fd);
  if (e != 0) return e;
  open_fds_.insert(*fd);
  if (!existed && creates) {
    std::string dir;
    uint64_t device = 0;
    std::string full;
    if (Locate(path, &dir, &device, &full)) Record(Change::kCreate, {path}, "", full, "");
    struct stat made;
    if (::fstat(*fd, &made) == 0) RememberOpen(Reopen(*fd, O_RDWR), made, true);
  }
  return 0;
}

int PowerCutFileSystem::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Left open while the power is off; RevertUnsynced closes it.
  if (Off(false)) return EIO;
  open_fds_.erase(fd);
  dir_paths_.erase(fd);
  return target().Close(fd);
}

int PowerCutFileSystem::OpenDir(const std::string& dir, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  const int e = target().OpenDir(dir, fd);
  if (e == 0) {
    open_fds_.insert(*fd);
    dir_paths_[*fd] = Resolved(dir);
  }
  return e;
}

std::string PowerCutFileSystem::AtPath(int dir_fd, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = dir_paths_.find(dir_fd);
  if (it == dir_paths_.end() || it->second.empty()) return name;
  return (it->second == "/" ? "" : it->second) + "/" + name;
}

int PowerCutFileSystem::OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) {
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  return Open(AtPath(dir_fd, name), intent, fd);
}

int PowerCutFileSystem::UnlinkAt(int dir_fd, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  return Unlink(AtPath(dir_fd, name));
}

int PowerCutFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to) {
  if (from.empty() || to.empty() || from.find('/') != std::string::npos ||
      to.find('/') != std::string::npos) {
    return EINVAL;
  }
  return Rename(AtPath(from_dir, from), AtPath(to_dir, to));
}

int PowerCutFileSystem::Read(int fd, void* buf, size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Read(fd, buf, n, got);
}

int PowerCutFileSystem::Write(int fd, const void* buf, size_t n, size_t* put) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().Write(fd, buf, n, put);
}

int PowerCutFileSystem::ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().ReadAt(fd, offset, buf, n, got);
}

int PowerCutFileSystem::WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().WriteAt(fd, offset, buf, n, put);
}

int PowerCutFileSystem::CopyRange(int from, int to, size_t n, size_t* copied) {
  std::lock_guard<std::mutex> lock(mu_);
  *copied = 0;
  if (Off(true)) return EIO;
  if (separate_ && DirectoryOfFd(from) != DirectoryOfFd(to)) return EXDEV;
  Remember(to);
  return target().CopyRange(from, to, n, copied);
}

int PowerCutFileSystem::Seek(int fd, int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Seek(fd, offset);
}

int PowerCutFileSystem::Tell(int fd, int64_t* offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Tell(fd, offset);
}

int PowerCutFileSystem::Size(int fd, int64_t* size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Size(fd, size);
}

int PowerCutFileSystem::Truncate(int fd, int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().Truncate(fd, size);
}

int PowerCutFileSystem::Sync(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  const int e = ::fcntl(fd, F_GETFD) < 0 ? errno : 0;
  struct stat st;
  if (e != 0 || ::fstat(fd, &st) != 0) return e;
  auto it = files_.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  if (it != files_.end()) {
    ::close(it->second.fd);
    files_.erase(it);
  }
  return 0;
}

int PowerCutFileSystem::SetMode(int fd, unsigned mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().SetMode(fd, mode);
}

int PowerCutFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Exists(path);
}

int PowerCutFileSystem::Stat(const std::string& path, FileInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Stat(path, info);
}

int PowerCutFileSystem::Unlink(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  std::string dir;
  uint64_t device = 0;
  std::string full;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !Locate(path, &dir, &device, &full)) {
    return target().Unlink(path);
  }
  const std::string aside = Aside(path);
  const int e = target().Unlink(path);
  if (e != 0) {
    if (!aside.empty()) ::unlink(aside.c_str());
    return e;
  }
  Record(Change::kUnlink, {path}, aside, full, "");
  return 0;
}

int PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  std::string dir;
  uint64_t device = 0;
  std::string full_from;
  std::string full_to;
  struct stat src;
  struct stat dst;
  if (::lstat(from.c_str(), &src) != 0 || !Locate(from, &dir, &device, &full_from) ||
      !Locate(to, &dir, &device, &full_to)) {
    return target().Rename(from, to);
  }
  if (separate_ && Parent(full_from) != Parent(full_to)) return EXDEV;
  const bool replaces = ::lstat(to.c_str(), &dst) == 0;
  // Two names of one file: rename changes nothing.
  if (replaces && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return target().Rename(from, to);
  }
  const std::string aside = replaces ? Aside(to) : std::string();
  const int e = target().Rename(from, to);
  if (e != 0) {
    if (!aside.empty()) ::unlink(aside.c_str());
    return e;
  }
  Record(Change::kRename, {from, to}, aside, full_from, full_to);
  return 0;
}

int PowerCutFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  if (separate_ && Resolved(Parent(from)) != Resolved(Parent(to))) return EXDEV;
  const int e = target().Link(from, to);
  std::string dir;
  uint64_t device = 0;
  std::string full;
  if (e == 0 && Locate(to, &dir, &device, &full)) Record(Change::kLink, {to}, "", full, "");
  return e;
}

int PowerCutFileSystem::SetMTime(const std::string& path, time_t mtime) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  RememberPath(path);
  return target().SetMTime(path, mtime);
}

int PowerCutFileSystem::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  const int e = DirectoryThere(dir);
  if (e == 0) Flushed(Resolved(dir), 0, false);
  return e;
}

int PowerCutFileSystem::MakeDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  const int e = target().MakeDir(path);
  std::string dir;
  uint64_t device = 0;
  std::string full;
  if (e == 0 && Locate(path, &dir, &device, &full)) Record(Change::kMakeDir, {path}, "", full, "");
  return e;
}

int PowerCutFileSystem::Space(const std::string& path, SpaceInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Space(path, info);
}

int PowerCutFileSystem::LockDir(const std::string& dir, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  const int e = target().LockDir(dir, fd);
  if (e == 0) open_fds_.insert(*fd);
  return e;
}

int PowerCutFileSystem::SyncFileSystem(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  const int e = DirectoryThere(dir);
  struct stat st;
  if (e == 0 && ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0) {
    Flushed("", static_cast<uint64_t>(st.st_dev), true);
  }
  return e;
}

}  // namespace upgrade::testing
