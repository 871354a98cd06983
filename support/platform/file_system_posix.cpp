// The file system of support/platform/file_system.h through the POSIX calls (with syncfs and
// copy_file_range of Linux).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <string_view>

#include "support/platform/file_system.h"

namespace upgrade {
namespace {

off_t At(int64_t offset, size_t done) {
  return static_cast<off_t>(offset) + static_cast<off_t>(done);
}

// Repeats a read or write until `n` bytes are done, the end of the file is reached (reads) or an
// error occurs; a call interrupted by a signal is repeated. `step(done)` makes one system call.
template <typename Step>
int Transfer(size_t n, size_t* done, bool reading, Step step) {
  *done = 0;
  while (*done < n) {
    ssize_t r = step(*done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) {
      if (reading) break;
      return EIO;  // a write that makes no progress would loop for ever
    }
    *done += static_cast<size_t>(r);
  }
  return 0;
}

// A path holding a NUL byte would be cut there by the system call and name another file.
bool CutByNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// A name the *At operations take: one step inside the directory, never out of it.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !CutByNul(name);
}

// The open(2) flags of an intent.
int FlagsOf(OpenIntent intent) {
  // A guarded open never waits for a writer of a FIFO, nor for a device, and never takes a
  // terminal as the controlling one; on a regular file the flags change nothing.
  constexpr int kGuarded = O_NONBLOCK | O_NOCTTY;
  int flags = 0;
  switch (intent.intent) {
    case Intent::kRead:
      flags = O_RDONLY;
      break;
    case Intent::kReadWrite:
      flags = O_RDWR;
      break;
    case Intent::kGuardedRead:
      flags = O_RDONLY | kGuarded;
      break;
    case Intent::kGuardedWrite:
      flags = O_WRONLY | kGuarded;
      break;
    case Intent::kGuardedReadWrite:
      flags = O_RDWR | kGuarded;
      break;
    case Intent::kCreate:
      flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Intent::kEntry:
      // O_PATH opens nothing, so no FIFO or device is woken either.
      flags = O_PATH | O_NOFOLLOW;
      break;
  }
  if (!intent.follow_links) flags |= O_NOFOLLOW;
  return flags | O_CLOEXEC;
}

// A created file is its creator's alone until the caller gives it its owner and mode.
constexpr mode_t kCreateMode = 0600;

FileId IdOf(const struct stat& st) {
  return {VolumeId(static_cast<uint64_t>(st.st_dev)), static_cast<uint64_t>(st.st_ino)};
}

// The directory a path names as the system takes it: "" is the current one.
std::string DirectoryName(const std::string& dir) {
  return dir.empty() ? "." : dir;
}

void Fill(const struct stat& st, FileInfo* info) {
  info->is_directory = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->size = st.st_size;
  info->mtime = st.st_mtime;
  info->mtime_nsec = st.st_mtim.tv_nsec;
  info->mode = st.st_mode & 07777;
  info->uid = static_cast<uint32_t>(st.st_uid);
  info->gid = static_cast<uint32_t>(st.st_gid);
  info->id = IdOf(st);
  info->links = static_cast<uint64_t>(st.st_nlink);
}

class PosixFileSystem final : public FileSystem {
 public:
  // Each call is one system call (or a few) on its arguments alone.
  bool ConcurrentCalls() const override { return true; }

  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    if (CutByNul(path)) return EINVAL;
    int r;
    do {
      r = ::open(path.c_str(), FlagsOf(intent), kCreateMode);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int CopyRange(int from, int to, size_t n, size_t* copied) override {
    return Transfer(n, copied, /*reading=*/true, [&](size_t done) {
      return ::copy_file_range(from, nullptr, to, nullptr, n - done, 0);
    });
  }

  int Read(int fd, void* buf, size_t n, size_t* got) override {
    return Transfer(n, got, /*reading=*/true, [&](size_t done) {
      return ::read(fd, static_cast<char*>(buf) + done, n - done);
    });
  }

  int Write(int fd, const void* buf, size_t n, size_t* put) override {
    return Transfer(n, put, /*reading=*/false, [&](size_t done) {
      return ::write(fd, static_cast<const char*>(buf) + done, n - done);
    });
  }

  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override {
    return Transfer(n, got, /*reading=*/true, [&](size_t done) {
      return ::pread(fd, static_cast<char*>(buf) + done, n - done, At(offset, done));
    });
  }

  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override {
    return Transfer(n, put, /*reading=*/false, [&](size_t done) {
      return ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, At(offset, done));
    });
  }

  int Seek(int fd, int64_t offset) override {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
  }

  int Tell(int fd, int64_t* offset) override {
    off_t r = ::lseek(fd, 0, SEEK_CUR);
    if (r < 0) return errno;
    *offset = r;
    return 0;
  }

  int Size(int fd, int64_t* size) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    *size = st.st_size;
    return 0;
  }

  int Truncate(int fd, int64_t size) override {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }

  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int SetMode(int fd, unsigned mode) override {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int SetOwner(int fd, uint32_t uid, uint32_t gid) override {
    return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
  }

  int StatFd(int fd, FileInfo* info) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    Fill(st, info);
    return 0;
  }

  int Exists(const std::string& path) override {
    if (CutByNul(path)) return EINVAL;
    return ::access(path.c_str(), F_OK) == 0 ? 0 : errno;
  }

  int Stat(const std::string& path, FileInfo* info) override {
    if (CutByNul(path)) return EINVAL;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    Fill(st, info);
    return 0;
  }

  int LinkTarget(const std::string& path, std::string* target) override {
    if (CutByNul(path)) return EINVAL;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
      *target = path;
      return 0;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return errno;
    *target = real;
    ::free(real);
    return 0;
  }

  int Unlink(const std::string& path) override {
    if (CutByNul(path)) return EINVAL;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    if (CutByNul(from) || CutByNul(to)) return EINVAL;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int Link(const std::string& from, const std::string& to) override {
    if (CutByNul(from) || CutByNul(to)) return EINVAL;
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int SetMTime(const std::string& path, time_t mtime, long nsec) override {
    if (CutByNul(path)) return EINVAL;
    // The access time becomes the current time, as a copy tool would leave it.
    const struct timespec times[2] = {{0, UTIME_NOW}, {mtime, nsec}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

  int SyncDir(const std::string& dir) override {
    if (CutByNul(dir)) return EINVAL;
    std::string name = DirectoryName(dir);
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; that says nothing about the data.
    if (err == EINVAL) err = 0;
    ::close(fd);
    return err;
  }

  int MakeDir(const std::string& path) override {
    if (CutByNul(path)) return EINVAL;
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  }

  int RemoveDir(const std::string& path) override {
    if (CutByNul(path)) return EINVAL;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
  }

  int Space(const std::string& path, SpaceInfo* info) override {
    if (CutByNul(path)) return EINVAL;
    const std::string name = DirectoryName(path);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    struct statvfs vfs;
    if (::statvfs(name.c_str(), &vfs) != 0) return errno;
    info->volume = IdOf(st).volume();
    info->available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    info->read_only = (vfs.f_flag & ST_RDONLY) != 0;
    info->writable = !info->read_only && ::access(name.c_str(), W_OK) == 0;
    return 0;
  }

  int SyncFileSystem(const std::string& dir) override {
    if (CutByNul(dir)) return EINVAL;
    std::string name = DirectoryName(dir);
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }

  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    if (CutByNul(dir)) return EINVAL;
    const std::string name = DirectoryName(dir);
    DIR* d = ::opendir(name.c_str());
    if (d == nullptr) return errno;
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(d);
      if (entry == nullptr) {
        err = errno;
        break;
      }
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names->emplace_back(entry_name);
    }
    ::closedir(d);
    return err;
  }

  int OpenDir(const std::string& dir, int* fd) override {
    if (CutByNul(dir)) return EINVAL;
    const std::string name = DirectoryName(dir);
    int r;
    do {
      r = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) override {
    if (!PlainName(name)) return EINVAL;
    int r;
    do {
      r = ::openat(dir_fd, name.c_str(), FlagsOf(intent), kCreateMode);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int UnlinkAt(int dir_fd, const std::string& name) override {
    if (!PlainName(name)) return EINVAL;
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
  }

  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    if (!PlainName(from) || !PlainName(to)) return EINVAL;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
  }

  int LockDir(const std::string& dir, int* fd) override {
    if (CutByNul(dir)) return EINVAL;
    std::string name = DirectoryName(dir);
    int d = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return errno;
    if (::flock(d, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(d);
      return err;
    }
    *fd = d;
    return 0;
  }
};

}  // namespace

FileSystem& SystemFs() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace upgrade
