// The one door through which the program touches the file system. The real implementation
// calls POSIX directly. Every part of the program is handed the FileSystem it works through, from
// main on: tests hand a wrapper instead (file_system_wrapper.h) that can fail any single
// operation, cut a write short, or count operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace upgrade {

struct FileInfo {
  bool is_directory = false;
  bool is_regular = false;
  int64_t size = 0;
  time_t mtime = 0;
  unsigned mode = 0;  // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Which entry the path names: two paths name the same file or directory when both are equal.
  uint64_t device = 0;
  uint64_t inode = 0;
  // The names the file has (hard links): a file written where it stands changes under each.
  uint64_t links = 1;
};

// The file system that holds a path, as a run that writes there needs to know it.
struct SpaceInfo {
  uint64_t device = 0;     // the same for every path on one file system
  uint64_t available = 0;  // bytes this process may still write there
  bool read_only = false;  // mounted read-only
  // This process may create entries in the path (a directory) or write into it (a file).
  bool writable = false;
};

// Every operation returns 0 on success or an errno value.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `flags` are open(2) flags; `mode` applies when the file is created.
  virtual int Open(const std::string& path, int flags, unsigned mode, int* fd) = 0;
  virtual int Close(int fd) = 0;
  // Reads at the current position until `n` bytes or the end of the file; `*got` tells how many.
  virtual int Read(int fd, void* buf, size_t n, size_t* got) = 0;
  // Writes at the current position; `*put` tells how many bytes reached the file.
  virtual int Write(int fd, const void* buf, size_t n, size_t* put) = 0;
  virtual int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) = 0;
  virtual int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) = 0;
  // Copies from the current position of `from` to the current position of `to`, moving both on,
  // until `n` bytes or the end of `from`: inside the system (copy_file_range(2)), without a pass
  // through the program's memory, sharing the blocks where the file system can (a reflink).
  // `*copied` tells how many bytes reached `to`, also when the copy fails part way. A result for
  // which CopyUnsupported holds says the system cannot copy between the two files this way, and
  // the caller reads and writes instead (CopyContents, support/file_ops.h).
  virtual int CopyRange(int from, int to, size_t n, size_t* copied) = 0;
  // Absolute positioning; a position behind the end of the file is allowed.
  virtual int Seek(int fd, int64_t offset) = 0;
  virtual int Tell(int fd, int64_t* offset) = 0;
  virtual int Size(int fd, int64_t* size) = 0;
  virtual int Truncate(int fd, int64_t size) = 0;
  virtual int Sync(int fd) = 0;
  virtual int SetMode(int fd, unsigned mode) = 0;
  // fchown(2) of an open file: a new file takes the owner and group of the one it replaces.
  virtual int SetOwner(int fd, uint32_t uid, uint32_t gid) = 0;
  // fstat(2) of an open file: what was opened, whatever the name points to by now.
  virtual int StatFd(int fd, FileInfo* info) = 0;

  // 0 when the path names an existing entry of any kind. Stat follows symbolic links.
  virtual int Exists(const std::string& path) = 0;
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // `*target` becomes the file a symbolic link at `path` finally names (realpath), or `path`
  // itself when it is no symbolic link.
  virtual int LinkTarget(const std::string& path, std::string* target) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // rename(2): replaces an existing `to` in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Link(const std::string& from, const std::string& to) = 0;
  virtual int SetMTime(const std::string& path, time_t mtime) = 0;
  // Flushes a directory's entries (after a rename or a create in it) to disk.
  virtual int SyncDir(const std::string& dir) = 0;
  virtual int MakeDir(const std::string& path) = 0;
  // The file system of an existing path (statvfs and stat).
  virtual int Space(const std::string& path, SpaceInfo* info) = 0;
  // Takes an exclusive advisory lock (flock) on a directory without waiting; "" is the current
  // directory. On success `*fd` holds it until Close(*fd) or the end of the process. EWOULDBLOCK
  // when another process holds it.
  virtual int LockDir(const std::string& dir, int* fd) = 0;
  // Flushes every file and directory of the file system that holds `dir` to disk (syncfs): one
  // flush for many files written in a row.
  virtual int SyncFileSystem(const std::string& dir) = 0;
  // The names of the entries of a directory ("" is the current one), without "." and "..", in
  // no particular order.
  virtual int ListDir(const std::string& dir, std::vector<std::string>* names) = 0;

  // A directory opened for the operations below ("" is the current one; links in its path are
  // followed), closed with Close. A name reached through it lies in that directory, whatever its
  // path names by the time: a check of the directory on this descriptor (StatFd) holds for them.
  virtual int OpenDir(const std::string& dir, int* fd) = 0;
  // open(2), unlink(2) and rename(2) of a plain name (no '/') in directories opened by OpenDir.
  virtual int OpenAt(int dir_fd, const std::string& name, int flags, unsigned mode, int* fd) = 0;
  virtual int UnlinkAt(int dir_fd, const std::string& name) = 0;
  virtual int RenameAt(int from_dir, const std::string& from, int to_dir,
                       const std::string& to) = 0;

  // Whether several threads may call this file system at once. False unless an implementation
  // says so: one that counts, fails or records operations in the order they come (a test's)
  // has the conversions call it from one thread, in the order of their files.
  virtual bool ConcurrentCalls() const { return false; }
};

// Which directory entry a path names, whatever its spelling: "/bbs/msgs/a.jlr", "msgs/a.jlr",
// "msgs//a.jlr" and "msgs/./a.jlr" are one entry when msgs is /bbs/msgs. Two entries are the
// same when their directories are one directory (device and inode) and their names are equal.
struct EntryId {
  uint64_t device = 0;
  uint64_t inode = 0;
  // The entry's name in its directory; the whole path when its directory cannot be looked at
  // (device and inode are then 0), so that only that spelling is the entry.
  std::string name;

  auto operator<=>(const EntryId&) const = default;
};

// The plain POSIX implementation.
FileSystem& PosixFs();

// Whether a CopyRange that failed with `err` only says that the system cannot copy that way:
// another file system (EXDEV, on older kernels), a system or file system without the call
// (ENOSYS, EOPNOTSUPP), or files it does not take (EINVAL).
bool CopyUnsupported(int err);

// 1 when the path exists, 0 when it does not, -1 when that cannot be told.
int PathPresent(FileSystem& fs, const std::string& path);

// The directory part of a file path: everything up to and including the last separator (or a
// Windows drive, "C:" of "C:users.dat"), or "" for a name in the current directory. SyncDir of "" syncs the current directory.
std::string DirectoryOf(const std::string& path);

// The entry `path` names (EntryId) in `*id`: a stat of its directory, whether or not the entry
// exists. 0, or the errno of a directory that cannot be looked at (`*id` then holds the spelling,
// as it does for a directory that does not exist): a caller that must not take two spellings of
// one file for two files fails then.
int EntryOf(FileSystem& fs, const std::string& path, EntryId* id);
// The same for the file that `path` names, a symbolic link followed (LinkTarget): the file that a
// write in place reaches.
int WrittenEntryOf(FileSystem& fs, const std::string& path, EntryId* id);

// A directory as the system names it: "" (the current directory, as DirectoryOf gives it) is ".".
std::string DirectoryName(const std::string& dir);

}  // namespace upgrade
