// The file system as the program sees it: what an entry is (FileInfo, FileId), how a file is
// opened (Intent), and the operations on files and directories (FileSystem). This header is all
// the rest of the program sees of the system's file calls; each platform implements it once
// (file_system_posix.cpp: POSIX). Handles are ints: what a platform keeps behind them is its own.
// Every operation returns 0 on success or an errno value, the program's one way of telling a
// failure at the file-system boundary (support/io_error.h wraps it with the step and the path).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace upgrade {

// Which file system (volume) an entry lies on: equal for every entry of one file system.
class VolumeId {
 public:
  constexpr VolumeId() = default;
  constexpr explicit VolumeId(uint64_t value) : value_(value) {}
  // The number behind it, for a record that keeps the identity and reads it back.
  constexpr uint64_t number() const { return value_; }
  auto operator<=>(const VolumeId&) const = default;

 private:
  uint64_t value_ = 0;
};

// Which file or directory an entry is, whatever its names: two names of one file (hard links,
// a path and a link to it) have one id, and two entries that exist at once never share one. The
// program only compares ids, keeps them and writes them down; what they are made of is the
// platform's (the device and the inode number here). The default id names no entry.
class FileId {
 public:
  constexpr FileId() = default;
  constexpr FileId(VolumeId volume, uint64_t file) : volume_(volume), file_(file) {}

  constexpr VolumeId volume() const { return volume_; }
  // The number of the file within its volume, for a record that keeps the identity.
  constexpr uint64_t file() const { return file_; }
  constexpr bool known() const { return volume_ != VolumeId() || file_ != 0; }
  auto operator<=>(const FileId&) const = default;

 private:
  VolumeId volume_;
  uint64_t file_ = 0;
};

struct FileInfo {
  bool is_directory = false;
  bool is_regular = false;
  int64_t size = 0;
  time_t mtime = 0;
  long mtime_nsec = 0;  // the nanoseconds of the modification time
  unsigned mode = 0;    // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Which entry the path names: two paths name the same file or directory when both are equal.
  FileId id;
  // The names the file has (hard links): a file written where it stands changes under each.
  uint64_t links = 1;
};

// The file system that holds a path, as a run that writes there needs to know it.
struct SpaceInfo {
  VolumeId volume;         // the same for every path on one file system
  uint64_t available = 0;  // bytes this process may still write there
  bool read_only = false;  // mounted read-only
  // This process may create entries in the path (a directory) or write into it (a file).
  bool writable = false;
};

// What an open is for. The program says what it means to do; the platform picks its calls.
enum class Intent : uint8_t {
  // An existing file, read.
  kRead,
  // An existing file, read and written where it stands.
  kReadWrite,
  // An existing data file in a directory others may write to, whatever may have taken its name
  // meanwhile: the open never waits (a FIFO or a device in its place) and never makes a terminal
  // the program's own; the caller checks on the descriptor what was opened.
  kGuardedRead,
  kGuardedWrite,
  kGuardedReadWrite,
  // A new file, created exclusively: the open fails with EEXIST on any entry at the name,
  // whatever it is (a file, a link, a FIFO), and never follows a link. Open for reading and
  // writing, readable and writable by its creator alone until SetMode.
  kCreate,
  // The entry at the name itself, a symbolic link included: nothing is opened for reading or
  // writing and no device is woken; the handle serves StatFd and Close alone.
  kEntry,
};

// An intent and whether a symbolic link at the name itself may be followed. Where it may not,
// an open of a link fails with ELOOP. kCreate and kEntry never follow one.
struct OpenIntent {
  // Implicit: an intent alone follows links.
  constexpr OpenIntent(Intent what, bool follow = true)  // NOLINT(google-explicit-constructor)
      : intent(what), follow_links(follow) {}

  // Whether the handle may write: an open of a file that is not to change must not have this.
  constexpr bool writes() const {
    return intent == Intent::kReadWrite || intent == Intent::kGuardedWrite ||
           intent == Intent::kGuardedReadWrite || intent == Intent::kCreate;
  }
  // Whether the handle may not even read (writes alone).
  constexpr bool write_only() const { return intent == Intent::kGuardedWrite; }
  bool operator==(const OpenIntent&) const = default;

  Intent intent;
  bool follow_links;
};

// The intent with a link at the name refused.
constexpr OpenIntent NoFollow(Intent intent) {
  return {intent, false};
}

// The real file system is SystemFs(); every part of the program is handed the FileSystem it works
// through, from main on: tests hand a wrapper instead (support/file_system_wrapper.h) that can
// fail any single operation, cut a write short, or count operations.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, OpenIntent intent, int* fd) = 0;
  virtual int Close(int fd) = 0;
  // Reads at the current position until `n` bytes or the end of the file; `*got` tells how many.
  virtual int Read(int fd, void* buf, size_t n, size_t* got) = 0;
  // Writes at the current position; `*put` tells how many bytes reached the file.
  virtual int Write(int fd, const void* buf, size_t n, size_t* put) = 0;
  virtual int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) = 0;
  virtual int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) = 0;
  // Copies from the current position of `from` to the current position of `to`, moving both on,
  // until `n` bytes or the end of `from`: inside the system, without a pass through the
  // program's memory, sharing the blocks where the file system can (a reflink). `*copied` tells
  // how many bytes reached `to`, also when the copy fails part way. A result for which
  // CopyUnsupported holds says the system cannot copy between the two files this way, and the
  // caller reads and writes instead (CopyContents, support/file_ops.h).
  virtual int CopyRange(int from, int to, size_t n, size_t* copied) = 0;
  // Absolute positioning; a position behind the end of the file is allowed.
  virtual int Seek(int fd, int64_t offset) = 0;
  virtual int Tell(int fd, int64_t* offset) = 0;
  virtual int Size(int fd, int64_t* size) = 0;
  virtual int Truncate(int fd, int64_t size) = 0;
  // Flushes the file's content and its own metadata to disk.
  virtual int Sync(int fd) = 0;
  virtual int SetMode(int fd, unsigned mode) = 0;
  // The owner and group of an open file: a new file takes those of the one it replaces. EPERM
  // when this process may not give a file away.
  virtual int SetOwner(int fd, uint32_t uid, uint32_t gid) = 0;
  // What the handle has open, whatever the name points to by now.
  virtual int StatFd(int fd, FileInfo* info) = 0;

  // 0 when the path names an existing entry of any kind. Stat follows symbolic links.
  virtual int Exists(const std::string& path) = 0;
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // `*target` becomes the file a symbolic link at `path` finally names, or `path` itself when
  // it is no symbolic link.
  virtual int LinkTarget(const std::string& path, std::string* target) = 0;
  // Removes the entry itself, never what a link names; a FIFO is removed without being opened.
  virtual int Unlink(const std::string& path) = 0;
  // Replaces an existing `to` in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // A second name for a file (a hard link).
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // The modification time to the nanosecond (`nsec`), as FileInfo gives it: a file put back
  // from a copy must show the time of the file that was kept. Of the entry at the name itself,
  // never of a file a symbolic link there names: the name is that of a file just made, which
  // others may have replaced by a link since.
  virtual int SetMTime(const std::string& path, time_t mtime, long nsec = 0) = 0;
  // Flushes a directory's entries (after a rename or a create in it) to disk.
  virtual int SyncDir(const std::string& dir) = 0;
  virtual int MakeDir(const std::string& path) = 0;
  // Removes an empty directory.
  virtual int RemoveDir(const std::string& path) = 0;
  // The file system of an existing path.
  virtual int Space(const std::string& path, SpaceInfo* info) = 0;
  // Takes an exclusive advisory lock on a directory without waiting; "" is the current
  // directory. On success `*fd` holds it until Close(*fd) or the end of the process. EWOULDBLOCK
  // when another process holds it.
  virtual int LockDir(const std::string& dir, int* fd) = 0;
  // Flushes to disk every file and directory of the file system that holds `dir`, written
  // through any handle: one flush for many files written in a row (the flush pass over every
  // file system holding a run's paths, FlushFileSystems in support/durable.h, calls it once per
  // file system). A platform without such a flush flushes, file by file, each file it wrote
  // there and each directory it changed there since their last flush.
  virtual int SyncFileSystem(const std::string& dir) = 0;
  // The names of the entries of a directory ("" is the current one), without "." and "..", in
  // no particular order.
  virtual int ListDir(const std::string& dir, std::vector<std::string>* names) = 0;

  // A directory opened for the operations below ("" is the current one; links in its path are
  // followed), closed with Close. A name reached through it lies in that directory, whatever its
  // path names by the time: a check of the directory on this handle (StatFd) holds for them.
  virtual int OpenDir(const std::string& dir, int* fd) = 0;
  // Open, Unlink and Rename of a plain name (no '/', not "." or "..") in directories opened by
  // OpenDir; any other name is EINVAL.
  virtual int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) = 0;
  virtual int UnlinkAt(int dir_fd, const std::string& name) = 0;
  virtual int RenameAt(int from_dir, const std::string& from, int to_dir,
                       const std::string& to) = 0;

  // Whether several threads may call this file system at once. False unless an implementation
  // says so: one that counts, fails or records operations in the order they come (a test's)
  // has the conversions call it from one thread, in the order of their files.
  virtual bool ConcurrentCalls() const { return false; }
};

// The system's own file system.
FileSystem& SystemFs();

// Whether a CopyRange that failed with `err` only says that the system cannot copy that way
// (another file system, a system or file system without such a copy, files it does not take).
bool CopyUnsupported(int err);

}  // namespace upgrade
