// A file system for tests that loses power. Every operation goes to the real disk, and the double
// remembers what a power loss would take back: the content of every file written or truncated
// since its last flush (Sync), and every directory change (create, rename, link, unlink, mkdir)
// since the last flush of that directory (SyncDir) or of its file system (SyncFileSystem). At a
// chosen operation the power goes: that operation and every later one fails with EIO and changes
// nothing. RevertUnsynced() then puts the disk in the state the loss leaves, and the power is on
// again for the next run.
//
// The crash loop: cut at operation 1, 2, 3, ... until a run ends without reaching the cut; after
// each cut, revert and run again normally; the end result must be that of a run never cut.
//
// What a loss keeps is the least a POSIX file system promises: a file's data is on disk once the
// file is flushed, a name once its directory is. A rename between two directories stays only once
// both are flushed. File modes and modification times go back with the content.
//
// Flushes go into the double's books only: the target never flushes, so a loop of many runs
// does not wait for the disk. The double works through the target's own operations alone (the
// file layer, on POSIX systems and on Windows alike): it keeps no file open of its own, which
// Windows would take for a file in use that no rename may replace, but follows each file it
// watches through the renames and removals it sees, to put back its content at the name the file
// has by then. The threads of a conversion may share it.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/file_system_wrapper.h"

namespace upgrade::testing {

class PowerCutFileSystem final : public FileSystemWrapper {
 public:
  // `scratch_dir` holds second names of entries that a loss would bring back (an unlinked file,
  // the file a rename replaced). It must be on the file system of the files watched and outside
  // the tree a test compares; it is created when missing.
  explicit PowerCutFileSystem(const std::string& scratch_dir, FileSystem& target = SystemFs());
  ~PowerCutFileSystem() override;
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // The power goes at operation `n` (counting every operation from 1); 0 never.
  void CutAt(uint64_t n);
  // The power goes now: the next operation fails.
  void CutNow();
  // True once the power has gone.
  bool cut() const;
  // Operations seen since the double was made or last reverted.
  uint64_t count() const;
  // Links, renames and copies (CopyRange) between two directories fail with EXDEV, as if each
  // directory were a file system of its own, so that the copies a program falls back on meet the
  // power cuts too.
  void SeparateDirectories(bool separate);
  // The power goes at the `n`-th operation that may change the disk or what it keeps: a write,
  // truncate, flush, rename, link, unlink, mode or time, directory, or an open that may create or
  // truncate. A cut at any other operation leaves the disk as the cut at the next such one does,
  // so a loop over these alone meets every state a power loss can leave.
  void CutAtChange(uint64_t n);
  // Operations of that kind seen since the double was made or last reverted.
  uint64_t changes() const;

  struct Reverted {
    size_t files = 0;      // files whose content, mode or time went back
    size_t entries = 0;    // directory changes undone
    std::string problems;  // what could not be put back (empty when all was)
  };
  // Puts the disk in the state the power loss leaves, closes every descriptor the program left
  // open (a lock among them), and switches the power on: nothing is pending, no cut is set.
  Reverted RevertUnsynced();

  int Open(const std::string& path, OpenIntent intent, int* fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buf, size_t n, size_t* got) override;
  int Write(int fd, const void* buf, size_t n, size_t* put) override;
  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override;
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override;
  // A write into `to` that the loss takes back as any other; between two directories when they
  // are separate, EXDEV, as between two file systems.
  int CopyRange(int from, int to, size_t n, size_t* copied) override;
  int Seek(int fd, int64_t offset) override;
  int Tell(int fd, int64_t* offset) override;
  int Size(int fd, int64_t* size) override;
  int Truncate(int fd, int64_t size) override;
  int Sync(int fd) override;
  int SetMode(int fd, unsigned mode) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int SetMTime(const std::string& path, time_t mtime, long nsec = 0) override;
  int SyncDir(const std::string& dir) override;
  int MakeDir(const std::string& path) override;
  int RemoveDir(const std::string& path) override;
  int Space(const std::string& path, SpaceInfo* info) override;
  int LockDir(const std::string& dir, int* fd) override;
  int SyncFileSystem(const std::string& dir) override;
  // The *At operations are booked, and made, by the directory's path as OpenDir resolved it plus
  // the name: the loops that cut the power swap no directory under the program.
  int OpenDir(const std::string& dir, int* fd) override;
  int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) override;
  int UnlinkAt(int dir_fd, const std::string& name) override;
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override;

 private:
  // The path of a directory opened by OpenDir + "/" + `name`; `name` alone for another fd.
  std::string AtPath(int dir_fd, const std::string& name);

  // A file changed since its last flush: what the disk holds for it, and the name it has now
  // (absolute, resolved as Locate gives it), through every rename and removal the double saw.
  struct Unflushed {
    std::string path;
    bool gone = false;  // its last name went for good (a removal flushed)
    std::vector<char> content;
    unsigned mode = 0;
    time_t mtime = 0;
    long mtime_nsec = 0;
  };

  enum class Change { kCreate, kMakeDir, kRename, kLink, kUnlink, kRemoveDir };
  // A directory change not yet on disk. Paths are absolute. `aside` is a second name of the
  // entry that the change removed (unlink) or replaced (rename), kept in the scratch directory;
  // `mode` that of a directory removed.
  struct DirChange {
    Change kind;
    std::string path;   // the entry created, removed, linked; a rename's source
    std::string path2;  // a rename's destination
    std::string aside;
    std::map<std::string, uint64_t> unflushed_dirs;  // directory -> its volume
    unsigned mode = 0;
  };

  // Counts the operation; true when the power is off.
  bool Off(bool changes);
  // Remembers the flushed state of a file before its first change since a flush: the file open
  // on the program's `fd`, or the one at `path`.
  void Remember(int fd);
  void RememberPath(const std::string& path);
  // `info` is the file's, `path` a name of it; `empty` for a file just created, which holds
  // nothing on disk until it is flushed.
  void RememberFile(const FileInfo& info, const std::string& path, bool empty);
  // The directory that holds `path` (absolute, resolved), its volume, and the absolute path.
  bool Locate(const std::string& path, std::string* dir, uint64_t* device, std::string* full);
  // `path` absolute and resolved, as Locate gives it; `path` itself when that cannot be told.
  std::string Full(const std::string& path);
  void Record(Change kind, const std::vector<std::string>& entries, const std::string& aside,
              const std::string& full, const std::string& full2, unsigned mode = 0);
  std::string Aside(const std::string& path);
  // A watched file at `from` is at `to` from now on ("" when it has no name left).
  void Renamed(const std::string& from, const std::string& to);
  void Flushed(const std::string& dir, uint64_t device, bool whole_file_system);
  void Forget(DirChange& change);
  void Undo(const DirChange& change, Reverted* result);
  void PutBackContent(const Unflushed& file, Reverted* result);

  std::string scratch_;
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  uint64_t changing_ops_ = 0;
  uint64_t cut_at_ = 0;
  uint64_t cut_at_change_ = 0;
  bool off_ = false;
  bool separate_ = false;
  uint64_t asides_ = 0;
  std::set<int> open_fds_;
  std::map<int, std::string> dir_paths_;  // directories opened by OpenDir, resolved
  std::map<int, std::string> fd_paths_;   // the path each descriptor was opened by
  std::map<FileId, Unflushed> files_;
  // The directories Locate found, by their spelling, until the next RevertUnsynced: the loops
  // swap no directory under the program, and the system's resolution of a path is slow (Wine).
  std::map<std::string, std::pair<std::string, uint64_t>> located_;
  // What the double could not keep track of, reported by the next RevertUnsynced.
  std::string problems_;
  std::vector<DirChange> changes_;
};

}  // namespace upgrade::testing
