#include "driver/journal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "convert/installation.h"
#include "driver/kept.h"
#include "driver/record_text.h"
#include "driver/run_log.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/crc64.h"
#include "support/durable.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/platform/process.h"
#include "support/stop.h"

namespace upgrade {
namespace {

constexpr const char* kMagic = "upgrade undo journal 2\n";
// The format of the program's earlier versions, which recorded names only: a journal of a stage
// that recorded its version is still removed, one to restore from cannot be verified.
constexpr const char* kEarlierMagic = "upgrade undo journal 1\n";
constexpr size_t kCopyBlock = 1 << 20;
// The journal is the program's own record of what a later run restores and removes: it stays
// the running user's, whoever owns the data directory, and no one else may write it.
constexpr unsigned kJournalMode = 0644;
constexpr unsigned kWrittenByOthers = 0022;

// "upgrade.undo." followed by a number: a backup this program makes.
bool IsBackupName(const std::string& name) {
  const std::string prefix = kBackupPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string TempJournalName() {
  return std::string(kJournalFile) + ".tmp";
}

// The journal, its temporary, the backups, the directory of kept data and the log: no stage ever
// keeps or removes them as its files.
bool IsOwnName(const std::string& name) {
  return name == kJournalFile || name == TempJournalName() || name == kKeptDir ||
         name == kLogFile || name.compare(0, std::strlen(kBackupPrefix), kBackupPrefix) == 0;
}

}  // namespace

// A path as a terminal can show it: a forged one may hold any byte.
std::string Shown(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  return out;
}

FileId IdentityOf(const FileInfo& info) {
  return info.id;
}

// What stands at `path` itself: a symbolic link is looked at, never followed, and nothing is
// opened, so no FIFO or device is woken either. 0 or an errno value.
int LookAtName(FileSystem& fs, const std::string& path, FileInfo* info) {
  int fd = -1;
  if (const int e = fs.Open(path, Intent::kEntry, &fd); e != 0) return e;
  const int e = fs.StatFd(fd, info);
  fs.Close(fd);
  return e;
}

namespace {

// The directory `dir` leads to now ("" is the current one); none when it names nothing or a file.
// 0 or the errno value of a look that failed.
int DirectoryAt(FileSystem& fs, const std::string& dir, std::optional<FileId>* found) {
  found->reset();
  FileInfo info;
  const int e = fs.Stat(DirectoryName(dir), &info);
  if (IsMissingError(e) || (e == 0 && !info.is_directory)) return 0;
  if (e != 0) return e;
  *found = IdentityOf(info);
  return 0;
}

// The files that the stage from `entry` (or the run of the word PASSWORD, whose journal holds
// the latest version) declares now; empty when no stage of the chain starts there.
StageFileList FilesOfStage(const Installation& inst, const Chain& chain, const std::string& entry) {
  for (const Stage& stage : chain.stages) {
    if (SameVersion(stage.entry, entry) && Available(stage)) {
      return StageFiles(inst, stage.conversions, !stage.next.empty());
    }
  }
  if (IsLatest(entry) && chain.password != nullptr) {
    const Conversion* const conversions[] = {chain.password};
    return StageFiles(inst, conversions, false);
  }
  return {};
}

// The identity of each existing directory of `dirs`: a directory is known by what it is, not by
// how its path is written (a base path through a symbolic link, a resolved target).
std::set<FileId> Identities(FileSystem& fs, const std::set<std::string>& dirs) {
  std::set<FileId> ids;
  for (const std::string& dir : dirs) {
    FileInfo info;
    if (fs.Stat(DirectoryName(dir), &info) == 0 && info.is_directory) {
      ids.insert(info.id);
    }
  }
  return ids;
}

bool IsOneOf(FileSystem& fs, const std::string& dir, const std::set<FileId>& ids) {
  FileInfo info;
  return fs.Stat(DirectoryName(dir), &info) == 0 && info.is_directory && ids.count(info.id) != 0;
}

// Which directories and files outside the data directory the stage of a journal names through
// its base files. Built only when a journal names such a file: it reads the base files.
class StageScope {
 public:
  StageScope(const Installation& inst, const Chain& chain, const std::string& entry)
      : inst_(inst), chain_(chain), entry_(entry) {}

  // The files an undo puts back or removes: those of the list of kept data, which was checked as
  // it was read.
  void Also(std::set<std::string> paths) { also_ = std::move(paths); }

  bool Holds(const std::string& path) {
    if (also_.count(path) != 0) return true;
    if (!built_) {
      built_ = true;
      const StageFileList list = FilesOfStage(inst_, chain_, entry_);
      // A stop while the base files are read leaves the list short: that says nothing about
      // the journal.
      interrupted_ = !list.error.empty() && StopRequested();
      for (const StageFile& f : list.files) {
        paths_.insert(f.path);
        // The root holds the installation's own files, not whatever a base names there.
        if (const std::string dir = DirectoryOf(f.path); !dir.empty()) dirs_.insert(dir);
      }
    }
    if (paths_.count(path) != 0 || dirs_.count(DirectoryOf(path)) != 0) return true;
    // A file kept through a symbolic link is journalled by the path of the file it names.
    if (!identified_) {
      identified_ = true;
      ids_ = Identities(inst_.fs(), dirs_);
    }
    return IsOneOf(inst_.fs(), DirectoryOf(path), ids_);
  }

  bool interrupted() const { return interrupted_; }

 private:
  const Installation& inst_;
  const Chain& chain_;
  const std::string& entry_;
  bool built_ = false;
  bool interrupted_ = false;
  std::set<std::string> paths_;
  std::set<std::string> dirs_;
  std::set<std::string> also_;
  bool identified_ = false;
  std::set<FileId> ids_;
};

bool OfInstallation(const Installation& inst, const JournalEntry& f, StageScope& scope) {
  if (f.path.find('\0') != std::string::npos) return false;
  const std::string dir = DirectoryOf(f.path);
  const std::string name = f.path.substr(dir.size());
  if (name.empty() || name == "." || name == ".." || IsOwnName(name)) return false;
  // A run refuses to start without farlon.dat: no stage began without it.
  if (f.path == inst.RootFile(kConfigFile)) return f.backed_up;
  if (dir == inst.DataDir() || f.path == inst.RootFile(kConfigTempFile)) return true;
  // The kept data's own files: its list, and the files it keeps, made by a stage or put back by
  // an undo.
  if (dir == KeptDirectory(inst)) return true;
  return scope.Holds(f.path);
}

JournalEntry EntryFor(const std::string& path, bool backed_up, const std::string& backup) {
  JournalEntry f;
  f.path = path;
  f.backed_up = backed_up;
  f.backup = backup;
  return f;
}

// Every backup lies in the data directory, numbered by its place in the journal: the one
// flush of that directory that puts the journal in place also puts every backup there.
std::string BackupName(const Installation& inst, size_t index) {
  return inst.DataFile(kBackupPrefix + std::to_string(index + 1));
}

}  // namespace

// The CRC-64 of the content of the open file `fd`, read from its start; its size in `*size`.
// With `stoppable`, a stop ends the reading with EINTR. 0 or an errno value.
int ContentDigest(FileSystem& fs, int fd, bool stoppable, int64_t* size, uint64_t* digest) {
  std::vector<char> block(kCopyBlock);
  return ContentDigest(fs, fd, stoppable, block, size, digest);
}

int ContentDigest(FileSystem& fs, int fd, bool stoppable, std::span<char> block, int64_t* size,
                  uint64_t* digest) {
  uint64_t crc = CRC64(0, nullptr, 0);
  int64_t at = 0;
  for (;;) {
    if (stoppable && StopRequested()) return EINTR;
    size_t got = 0;
    if (const int e = fs.ReadAt(fd, at, block.data(), block.size(), &got); e != 0) return e;
    if (got == 0) break;
    crc = CRC64(crc, block.data(), static_cast<uint32_t>(got));
    at += static_cast<int64_t>(got);
  }
  *size = at;
  *digest = crc;
  return 0;
}

// Copies the open regular file `src` (described by `info`) from its start to a fresh file `to`
// with its owner, group, permission bits and modification time: a restore renames the copy over
// the file, which must then look as it did. With `flush` the copy is on disk when this returns;
// without, the caller flushes it. `*made` describes the copy, `*size` and `*digest` its content.
int CopyFileAs(FileSystem& fs, int src, const FileInfo& info, const std::string& to, bool flush,
               FileInfo* made, int64_t* size, uint64_t* digest) {
  // A fresh file, with the owner, group and mode of the one kept: an old name could share its
  // data with the file being kept, or point anywhere.
  int dst = -1;
  int err = CreateFresh(fs, to, OwnerOf(info), &dst);
  if (err != 0) return err;
  // Through the system's copy, from the start whatever read the descriptor before; the digest is
  // that of the copy as it lies, read back, which is what a restore will check.
  err = fs.Seek(src, 0);
  if (err == 0) err = CopyContents(fs, src, dst, kCopyBlock);
  int64_t at = 0;
  uint64_t crc = 0;
  if (err == 0) err = ContentDigest(fs, dst, false, &at, &crc);
  if (err == 0 && flush) err = fs.Sync(dst);
  // The copy is known by the descriptor it was written through, whatever its name holds later.
  if (err == 0) err = fs.StatFd(dst, made);
  const int close_err = fs.Close(dst);
  if (err == 0) err = close_err;
  if (err == 0) err = fs.SetMTime(to, info.mtime, info.mtime_nsec);
  if (err != 0) {
    fs.Unlink(to);
    return err;
  }
  *size = at;
  *digest = crc;
  return 0;
}

namespace {

// Keeps a copy of the regular file at `from` (a file of the installation, never followed through
// a link: a link's target is kept by its own path) in `*kept`.
int KeepCopy(FileSystem& fs, const std::string& from, const std::string& to, JournalEntry* kept) {
  int src = -1;
  if (const int e = fs.Open(from, NoFollow(Intent::kGuardedRead), &src)) {
    return e;
  }
  FileInfo info;
  int err = fs.StatFd(src, &info);
  if (err == 0 && !info.is_regular) err = kNotRegularFile;
  FileInfo made;
  if (err == 0) err = CopyFileAs(fs, src, info, to, false, &made, &kept->size, &kept->digest);
  fs.Close(src);
  if (err != 0) return err;
  kept->copied = true;
  kept->kept = IdentityOf(made);
  kept->uid = made.uid;
  kept->gid = made.gid;
  kept->mode = made.mode;
  return 0;
}

// Puts a backup that lies on another file system back in place: a copy beside the file, made
// from the backup's verified descriptor, renamed over it. The backup stays until the caller
// removes it, so a restore cut short starts again.
int CopyBack(FileSystem& fs, int backup, const std::string& path) {
  const std::string temp = path + kRestoreSuffix;
  FileInfo info;
  int e = fs.StatFd(backup, &info);
  FileInfo made;
  int64_t size = 0;
  uint64_t digest = 0;
  if (e == 0) e = CopyFileAs(fs, backup, info, temp, true, &made, &size, &digest);
  if (e != 0) return e;
  e = fs.Rename(temp, path);
  // The caller removes the backup next, in another directory: a flush of that directory could
  // put the removal on disk before the copy's name, and a power cut between the two would leave
  // neither the backup nor the restored file.
  if (e == 0) e = fs.SyncDir(DirectoryOf(path));
  if (e != 0) fs.Unlink(temp);
  return e;
}

// What a restore finds for one entry of a journal.
enum class Finding {
  kPutBack,      // the backup is the file kept, and its name may take it
  kRemove,       // a file the stage may have made: the name holds a regular file
  kNothing,      // nothing to do: put back already, or nothing made
  kNoDirectory,  // the file's directory no longer exists: nowhere to put it back
  kRefused,      // never acted on: `*why` says why
  kInterrupted,  // a stop came while a copy was read
};

// Looks at an entry before it is acted on. A copy found intact is left open in `*copy_fd` for the
// caller, who closes it: a copy back across file systems reads the descriptor that was verified.
Finding Examine(FileSystem& fs, const JournalEntry& f, bool stoppable, std::string* why,
                int* copy_fd) {
  *copy_fd = -1;
  const std::string shown = Shown(f.path);
  if (!f.identified) {
    *why =
        "it was written by an earlier version of upgrade, which recorded nothing to verify "
        "its backups by";
    return Finding::kRefused;
  }
  // The directory: the one the file lay in, never one put in its place (a symbolic link to a
  // directory elsewhere).
  std::optional<FileId> dir;
  if (const int e = DirectoryAt(fs, DirectoryOf(f.path), &dir); e != 0) {
    *why = "the directory of " + shown + " cannot be looked at: " + std::strerror(e);
    return Finding::kRefused;
  }
  if (!dir) return f.backed_up ? Finding::kNoDirectory : Finding::kNothing;
  // A directory that did not exist when the stage began holds nothing that it made.
  if (!f.in_directory && !f.backed_up) return Finding::kNothing;
  if (!f.in_directory || *dir != f.directory) {
    *why = "the directory of " + shown + " is no longer the one it lay in when the journal " +
           "was made";
    return Finding::kRefused;
  }
  // The name: the file kept, nothing, or a regular file that the stage may have made there.
  FileInfo now;
  int e = LookAtName(fs, f.path, &now);
  if (e != 0 && !IsMissingError(e)) {
    *why = shown + " cannot be looked at: " + std::strerror(e);
    return Finding::kRefused;
  }
  const bool present = e == 0;
  if (!f.backed_up) return present && now.is_regular ? Finding::kRemove : Finding::kNothing;
  const bool holds_kept = present && IdentityOf(now) == f.kept;
  if (present && !now.is_regular && !holds_kept) {
    *why = shown + " is no longer a regular file, and the stage makes none but regular files";
    return Finding::kRefused;
  }
  // The backup: still the file that was kept, with its owner and mode.
  FileInfo backup;
  e = LookAtName(fs, f.backup, &backup);
  if (IsMissingError(e)) {
    // An earlier restore put it in place: renamed, the name holds the kept file itself; copied
    // back across file systems, its content.
    if (holds_kept) return Finding::kNothing;
    if (f.copied && present) {
      int fd = -1;
      if (fs.Open(f.path, NoFollow(Intent::kGuardedRead), &fd) == 0) {
        int64_t size = 0;
        uint64_t digest = 0;
        const int d = ContentDigest(fs, fd, stoppable, &size, &digest);
        fs.Close(fd);
        if (d == EINTR && stoppable) return Finding::kInterrupted;
        if (d == 0 && size == f.size && digest == f.digest) return Finding::kNothing;
      }
    }
    *why = "its backup " + f.backup + " of " + shown + " is missing";
    return Finding::kRefused;
  }
  if (e != 0) {
    *why = "its backup " + f.backup + " cannot be looked at: " + std::strerror(e);
    return Finding::kRefused;
  }
  const std::string changed =
      "its backup " + f.backup + " of " + shown + " is no longer the file that was kept";
  if (IdentityOf(backup) != f.kept || backup.uid != f.uid || backup.gid != f.gid ||
      backup.mode != f.mode) {
    *why = changed;
    return Finding::kRefused;
  }
  if (!f.copied) return Finding::kPutBack;
  // A copy: its content as it was made, read through a descriptor of the file looked at.
  int fd = -1;
  e = fs.Open(f.backup, NoFollow(Intent::kGuardedRead), &fd);
  if (e != 0) {
    *why = "its backup " + f.backup + " cannot be opened: " + std::strerror(e);
    return Finding::kRefused;
  }
  FileInfo opened;
  int64_t size = 0;
  uint64_t digest = 0;
  e = fs.StatFd(fd, &opened);
  const bool same_file = e == 0 && opened.is_regular && IdentityOf(opened) == f.kept;
  if (same_file) e = ContentDigest(fs, fd, stoppable, &size, &digest);
  if (e == 0 && same_file && size == f.size && digest == f.digest) {
    *copy_fd = fd;
    return Finding::kPutBack;
  }
  fs.Close(fd);
  if (e == EINTR && stoppable) return Finding::kInterrupted;
  *why = e != 0 ? "its backup " + f.backup + " cannot be read: " + std::strerror(e) : changed;
  return Finding::kRefused;
}

// An entry: its kind and path, then what the journal knows of its directory and its backup.
//   N <path>, at <device> <inode> | at none: a file that did not exist
//   L <path>, at ..., kept <device> <inode> <uid> <gid> <mode>: kept by a second name
//   C <path>, at ..., kept ..., copy <size> <crc-64>: kept by a copy
std::string Serialize(const Journal& journal) {
  std::string out = kMagic;
  PutText(out, "entry", journal.entry);
  if (journal.undo) out += "undo\n";
  for (const JournalEntry& f : journal.files) {
    PutText(out, !f.backed_up ? "N" : f.copied ? "C" : "L", f.path);
    if (f.in_directory) {
      PutNumbers(out, "at", {f.directory.volume().number(), f.directory.file()});
    } else {
      out += "at none\n";
    }
    if (!f.backed_up) continue;
    PutNumbers(out, "kept", {f.kept.volume().number(), f.kept.file(), f.uid, f.gid, f.mode});
    if (f.copied) PutNumbers(out, "copy", {static_cast<uint64_t>(f.size), f.digest});
  }
  out += "end " + std::to_string(journal.files.size()) + "\n";
  return out;
}

// The lines after an entry's path in the current format.
bool GetIdentities(const std::string& in, size_t* at, JournalEntry* f) {
  f->identified = true;
  uint64_t n[5] = {};
  if (in.compare(*at, 8, "at none\n") == 0) {
    *at += 8;
  } else if (GetNumbers(in, at, "at", 2, n)) {
    f->in_directory = true;
    f->directory = FileId(VolumeId(n[0]), n[1]);
  } else {
    return false;
  }
  if (!f->backed_up) return true;
  if (!GetNumbers(in, at, "kept", 5, n) || n[2] > UINT32_MAX || n[3] > UINT32_MAX || n[4] > 07777) {
    return false;
  }
  f->kept = FileId(VolumeId(n[0]), n[1]);
  f->uid = static_cast<uint32_t>(n[2]);
  f->gid = static_cast<uint32_t>(n[3]);
  f->mode = static_cast<unsigned>(n[4]);
  if (!f->copied) return true;
  if (!GetNumbers(in, at, "copy", 2, n) || n[0] > static_cast<uint64_t>(INT64_MAX)) return false;
  f->size = static_cast<int64_t>(n[0]);
  f->digest = n[1];
  return true;
}

bool Parse(const Installation& inst, const std::string& in, Journal* journal) {
  const bool earlier = in.starts_with(kEarlierMagic);
  if (!earlier && !in.starts_with(kMagic)) return false;
  size_t at = std::strlen(earlier ? kEarlierMagic : kMagic);
  std::string tag;
  std::string value;
  if (!GetText(in, &at, &tag, &value) || tag != "entry") return false;
  journal->entry = value;
  journal->undo = !earlier && in.compare(at, 5, "undo\n") == 0;
  if (journal->undo) at += 5;
  journal->files.clear();
  while (at < in.size() && in.compare(at, 4, "end ") != 0) {
    if (!GetText(in, &at, &tag, &value)) return false;
    JournalEntry f = EntryFor(value, false, BackupName(inst, journal->files.size()));
    if (earlier) {
      if (tag != "B" && tag != "N") return false;
      f.backed_up = tag == "B";
    } else {
      if (tag != "N" && tag != "L" && tag != "C") return false;
      f.backed_up = tag != "N";
      f.copied = tag == "C";
      if (!GetIdentities(in, &at, &f)) return false;
    }
    journal->files.push_back(std::move(f));
  }
  return in.substr(at) == "end " + std::to_string(journal->files.size()) + "\n";
}

// True when `dir` names no directory: nothing, or a file.
bool DirectoryGone(FileSystem& fs, const std::string& dir) {
  if (dir.empty()) return false;
  FileInfo info;
  const int e = fs.Stat(dir, &info);
  return IsMissingError(e) || (e == 0 && !info.is_directory);
}

// Removes the backups of the entries [0, count).
void RemoveBackups(FileSystem& fs, const std::vector<JournalEntry>& files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (files[i].backed_up) fs.Unlink(files[i].backup);
  }
}

}  // namespace

std::string JournalPath(const Installation& inst) {
  return inst.DataFile(kJournalFile);
}

bool JournalToRestore(const Installation& inst, const Journal& journal) {
  if (journal.undo) return PathPresent(inst.fs(), KeptListPath(inst)) != 0;
  return SameVersion(journal.entry, inst.Version());
}

namespace {

// Keeps the files of the stage, each listed in `journal` once kept, and writes the journal; the
// first failure ends it, with the backups made so far listed.
IoStatus KeepFilesAndWrite(const Installation& inst, std::span<const StageFile> stage_files,
                           std::span<const StageFile> more, Journal* journal) {
  FileSystem& fs = inst.fs();
  // The two lists in their order, by reference: a copy of them would hold every path of the
  // stage twice while the journal is made.
  std::vector<const StageFile*> files;
  files.reserve(stage_files.size() + more.size());
  for (const StageFile& f : stage_files) files.push_back(&f);
  for (const StageFile& f : more) files.push_back(&f);
  // A file the formats' 32-bit offsets cannot address fails its conversion: it is refused before
  // any of the stage's files is copied, which could take minutes for nothing.
  for (const StageFile* file : files) {
    const StageFile& f = *file;
    FileInfo info;
    if (!f.temporary && fs.Stat(f.path, &info) == 0 && info.is_regular &&
        info.size >= kMaxDataFileBytes) {
      return IoError{IoAction::kBackUp, kTooLargeFile, f.path};
    }
  }
  // The directories a file written through a symbolic link may lie in: the data directory and
  // those of the stage's own files. A link planted elsewhere would have the program, perhaps
  // run as root, rewrite a file that is none of the installation's.
  std::set<std::string> dirs = {inst.DataDir()};
  for (const StageFile* file : files) {
    const StageFile& f = *file;
    if (const std::string dir = DirectoryOf(f.path); !dir.empty()) dirs.insert(dir);
  }
  const std::set<FileId> trusted = Identities(fs, dirs);
  // Each directory's identity, looked up once: a restore acts only in the directory that the
  // file lay in.
  std::map<std::string, std::optional<FileId>> directories;
  auto identify = [&](JournalEntry& f) -> IoStatus {
    const std::string dir = DirectoryOf(f.path);
    auto it = directories.find(dir);
    if (it == directories.end()) {
      std::optional<FileId> found;
      if (const int e = DirectoryAt(fs, dir, &found); e != 0) {
        return IoError{IoAction::kBackUp, e, f.path};
      }
      it = directories.emplace(dir, found).first;
    }
    f.identified = true;
    f.in_directory = it->second.has_value();
    if (f.in_directory) f.directory = *it->second;
    return {};
  };
  auto add_missing = [&](const std::string& path, const std::string& backup) -> IoStatus {
    JournalEntry f = EntryFor(path, false, backup);
    if (IoStatus identified = identify(f); !identified.ok()) return identified;
    journal->files.push_back(std::move(f));
    return {};
  };
  // One entry per file: grown by doubling, the vector would hold up to twice that at its peak.
  journal->files.reserve(journal->files.size() + files.size());
  for (const StageFile* file : files) {
    const StageFile& f = *file;
    const std::string backup = BackupName(inst, journal->files.size());
    // Looked at again, whatever the list found: only a file that is really missing may be
    // removed by a restore. One that cannot be looked at stops the stage before it starts.
    FileInfo info;
    const int stat_err = fs.Stat(f.path, &info);
    if (IsMissingError(stat_err)) {
      if (IoStatus added = add_missing(f.path, backup); !added.ok()) return added;
      continue;
    }
    if (stat_err != 0) return IoError{IoAction::kBackUp, stat_err, f.path};
    // A FIFO, a device or a socket at a temporary name is removed unopened when the stage
    // creates its file there, and so is a symbolic link, never followed (its target may be any
    // file): undoing the stage removes that file.
    if (f.temporary && !info.is_directory) {
      std::string named = f.path;
      const int e = info.is_regular ? fs.LinkTarget(f.path, &named) : 0;
      if (e != 0) return IoError{IoAction::kBackUp, e, f.path};
      if (!info.is_regular || named != f.path) {
        if (IoStatus added = add_missing(f.path, backup); !added.ok()) return added;
        continue;
      }
    }
    // A directory under a file's name is neither opened nor replaced by the conversions, nor is
    // any other entry that is no regular file: the conversions refuse to open it.
    if (!info.is_regular) continue;
    // A file written where it stands through a symbolic link (a lastread file kept elsewhere)
    // is written in the file the link names: that file is kept and put back, and the link
    // stays a link.
    std::string kept_path = f.path;
    if (const int e = f.backup == BackupKind::kCopy ? fs.LinkTarget(f.path, &kept_path) : 0) {
      return IoError{IoAction::kBackUp, e, f.path};
    }
    if (kept_path != f.path && !IsOneOf(fs, DirectoryOf(kept_path), trusted)) {
      return IoError{IoAction::kBackUp, kLinksOutside, f.path};
    }
    JournalEntry kept = EntryFor(kept_path, true, backup);
    if (IoStatus identified = identify(kept); !identified.ok()) return identified;
    bool linked = false;
    // A file written in place that has other names is written as a copy of its own, renamed
    // over it (WriteUnderThisNameOnly): its old file stays as it is, kept by a second name as a
    // replaced file is.
    if (f.backup == BackupKind::kLink || info.links > 1) {
      // The second name must be one of the file looked at: whatever stands at the backup's name
      // afterwards is what a restore would put back.
      FileInfo before;
      int e = LookAtName(fs, kept_path, &before);
      if (e == 0) e = fs.Link(kept_path, backup);
      // A backup left by a run that stopped before its journal was written is stale.
      if (e == EEXIST && fs.Unlink(backup) == 0) e = fs.Link(kept_path, backup);
      FileInfo after;
      if (e == 0 && LookAtName(fs, backup, &after) == 0 &&
          IdentityOf(after) == IdentityOf(before)) {
        kept.kept = IdentityOf(after);
        kept.uid = after.uid;
        kept.gid = after.gid;
        kept.mode = after.mode;
        linked = true;
      } else if (e == 0) {
        // Swapped between the link and the look: none of this program's files.
        fs.Unlink(backup);
        return IoError{IoAction::kBackUp, EBUSY, f.path};
      }
      // Another file system than the data directory's (EXDEV) takes a copy.
    }
    if (const int e = linked ? 0 : KeepCopy(fs, kept_path, backup, &kept); e != 0) {
      fs.Unlink(backup);
      return IoError{IoAction::kBackUp, e, f.path};
    }
    journal->files.push_back(std::move(kept));
  }
  // One flush of the data directory's file system puts every copy and every backup name on
  // disk, where a flush per copy would cost one disk commit each.
  const std::string text = Serialize(*journal);
  int err = fs.SyncFileSystem(DirectoryOf(JournalPath(inst)));
  if (err == 0) {
    const IoStatus written =
        ReplaceFileDurably(fs, JournalPath(inst), inst.DataFile(TempJournalName()),
                           ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           FileOwner{.mode = kJournalMode});
    if (!written.ok()) err = written.error().error != 0 ? written.error().error : EIO;
  }
  if (err != 0) {
    // A journal whose directory could not be flushed may be in place: the stage does not begin,
    // and nothing is left for a later run to act on.
    fs.Unlink(JournalPath(inst));
    return IoError{IoAction::kWrite, err, JournalPath(inst)};
  }
  return {};
}

}  // namespace

IoStatus BeginJournal(const Installation& inst, std::string_view entry,
                      std::span<const StageFile> files, Journal* journal) {
  return BeginJournal(inst, entry, files, {}, journal);
}

IoStatus BeginJournal(const Installation& inst, std::string_view entry,
                      std::span<const StageFile> files, std::span<const StageFile> more,
                      Journal* journal) {
  journal->entry = std::string(entry);
  journal->files.clear();
  const IoStatus begun = KeepFilesAndWrite(inst, files, more, journal);
  if (!begun.ok()) RemoveBackups(inst.fs(), journal->files, journal->files.size());
  return begun;
}

std::string JournalFailureMessage(const IoError& error) {
  return FailureMessage(error, error.path);
}

namespace {

// Names each backup that could not be removed.
void TellUnremoved(Console& console, const std::vector<std::string>& backups,
                   const std::vector<int>& removed) {
  for (size_t i = 0; i < backups.size(); ++i) {
    if (const int e = removed[i]; e != 0 && !IsMissingError(e)) {
      console.TellProblem("UNABLE TO REMOVE " + backups[i] + ": " + std::strerror(e) +
                          " (the next run removes it)");
    }
  }
}

}  // namespace

void BackupRemoval::Finish() {
  for (Handed& stage : stages_) {
    TellUnremoved(*stage.console, stage.backups, stage.removal->Results());
  }
  stages_.clear();
}

IoStatus EndJournal(const Installation& inst, const Journal& journal, bool version_recorded,
                    Console& console, BackupRemoval* later) {
  FileSystem& fs = inst.fs();
  // The journal goes first and its removal reaches the disk before any backup is touched: a
  // journal left on disk would have the next run put its backups back. A backup left once the
  // journal is gone is listed by none, and the next run removes it.
  const std::string path = JournalPath(inst);
  if (const int e = fs.Unlink(path); e != 0 && !IsMissingError(e)) {
    return IoError{IoAction::kRemove, e, path};
  }
  IoStatus flushed;
  if (const int e = fs.SyncDir(DirectoryOf(path)); e != 0) {
    flushed = IoError{IoAction::kFlush, e, DirectoryOf(path)};
    // A journal that comes back after its stage recorded its version is only removed: its
    // backups (a second name of the old user file among them) are no use to anyone.
    if (!version_recorded) return flushed;
  }
  std::vector<std::string> backups;
  for (const JournalEntry& f : journal.files) {
    if (f.backed_up) backups.push_back(f.backup);
  }
  if (later == nullptr || !fs.ConcurrentCalls()) {
    TellUnremoved(console, backups, UnlinkAll(fs, backups));
    return flushed;
  }
  // A rename only changes the directory: the blocks are freed by the removal that follows. No
  // journal numbers a backup from 0, so the next stage's backups take their names meanwhile.
  BackupRemoval::Handed handed;
  handed.console = &console;
  std::vector<std::string> renamed;
  std::vector<std::string> now;
  for (const std::string& backup : backups) {
    const std::string removal =
        inst.DataFile(kBackupPrefix + ("0" + std::to_string(++later->handed_)));
    if (const int e = fs.Rename(backup, removal); e == 0) {
      handed.backups.push_back(backup);
      renamed.push_back(removal);
    } else if (!IsMissingError(e)) {
      now.push_back(backup);
    }
  }
  TellUnremoved(console, now, UnlinkAll(fs, now));
  handed.removal = std::make_unique<UnlinkLater>(fs, std::move(renamed));
  later->stages_.push_back(std::move(handed));
  return flushed;
}

bool RollBack(const Installation& inst, const Journal& journal, Console& console) {
  FileSystem& fs = inst.fs();
  bool ok = true;
  std::set<std::string> dirs;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    const JournalEntry& f = *it;
    dirs.insert(DirectoryOf(f.path));
    std::string why;
    int copy_fd = -1;
    // A restore after a stop is what the stop asks for: it is never cut short itself.
    const Finding finding = Examine(fs, f, /*stoppable=*/false, &why, &copy_fd);
    if (finding == Finding::kNothing) continue;
    if (finding == Finding::kRemove) {
      if (const int e = fs.Unlink(f.path); e != 0 && !IsMissingError(e)) ok = false;
      continue;
    }
    if (finding != Finding::kPutBack && finding != Finding::kNoDirectory) {
      console.TellProblem("NOT RESTORED: " + Shown(f.path) + ": " + why);
      ok = false;
      continue;
    }
    int e = finding == Finding::kNoDirectory ? ENOENT : fs.Rename(f.backup, f.path);
    const bool renamed = e == 0;
    if (e == EXDEV && copy_fd >= 0) e = CopyBack(fs, copy_fd, f.path);
    if (copy_fd >= 0) fs.Close(copy_fd);
    if (IsMissingError(e) && DirectoryGone(fs, DirectoryOf(f.path))) {
      console.TellProblem("the directory of " + Shown(f.path) +
                          " no longer exists: its old content was not put back");
      fs.Unlink(f.backup);
      continue;
    }
    if (e != 0) {
      ok = false;
      continue;
    }
    // The backup was looked at before the rename: what the name holds now must be that file. One
    // put in the backup's place in between goes back out, never left where the file was.
    FileInfo now;
    if (renamed && (LookAtName(fs, f.path, &now) != 0 || IdentityOf(now) != f.kept)) {
      fs.Rename(f.path, f.backup);
      console.TellProblem("NOT RESTORED: " + Shown(f.path) + ": its backup " + f.backup +
                          " was replaced while it was put back");
      ok = false;
      continue;
    }
    // A rename between two names of one file changes nothing: the file was never replaced.
    if (PathPresent(fs, f.backup) == 1 && fs.Unlink(f.backup) != 0) ok = false;
  }
  for (const std::string& dir : dirs) {
    // A directory that does not exist holds nothing to flush.
    const int e = fs.SyncDir(dir);
    ok = (e == 0 || (IsMissingError(e) && DirectoryGone(fs, dir))) && ok;
  }
  if (!ok) return false;
  const int e = fs.Unlink(JournalPath(inst));
  if (e != 0 && e != ENOENT) return false;
  return fs.SyncDir(DirectoryOf(JournalPath(inst))) == 0;
}

JournalRead ReadJournal(const Installation& inst, Journal* journal, std::string* why) {
  FileSystem& fs = inst.fs();
  const std::string path = JournalPath(inst);
  std::string unused;
  if (why == nullptr) why = &unused;
  // Never followed, never waited for: a link or a FIFO at the journal's name is no journal.
  int fd = -1;
  const int e = fs.Open(path, NoFollow(Intent::kGuardedRead), &fd);
  if (IsMissingError(e)) return JournalRead::kNone;
  if (e == ELOOP) {
    *why = "it is a symbolic link";
    return JournalRead::kForeign;
  }
  if (e != 0) return JournalRead::kUnreadable;
  // Only a journal that this program, run by this user (or by root), can have written is acted
  // on: the data directory may be writable by others, who must not have a run as root restore,
  // remove or replace a file through a journal of their own. Looked at on the descriptor read.
  FileInfo info;
  const uint32_t user = RunningUserId();
  int64_t size = 0;
  std::string text;
  bool ok = fs.StatFd(fd, &info) == 0;
  if (ok && !info.is_regular) {
    *why = "it is not a regular file";
  } else if (ok && info.uid != user && info.uid != 0) {
    *why = "it belongs to uid " + std::to_string(info.uid) + ", not to the running user (uid " +
           std::to_string(user) + ") or root";
  } else if (ok && (info.mode & kWrittenByOthers) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", info.mode);
    *why = std::string("others may write it (mode ") + mode + ")";
  }
  if (ok && !why->empty()) {
    fs.Close(fd);
    return JournalRead::kForeign;
  }
  ok = ok && fs.Size(fd, &size) == 0 && size >= 0 && size < (int64_t{1} << 30);
  if (ok) {
    text.resize(static_cast<size_t>(size));
    size_t got = 0;
    ok = fs.ReadAt(fd, 0, text.data(), text.size(), &got) == 0 && got == text.size();
  }
  fs.Close(fd);
  if (!ok) return JournalRead::kUnreadable;
  return Parse(inst, text, journal) ? JournalRead::kOk : JournalRead::kDamaged;
}

std::string UnusableBecause(const Installation& inst, const Chain& chain, const Journal& journal,
                            bool* interrupted) {
  StageScope scope(inst, chain, journal.entry);
  if (journal.undo) {
    KeptList kept;
    std::string why;
    if (ReadKept(inst, &kept, &why) == KeptRead::kOk) {
      std::set<std::string> paths;
      for (const KeptEntry& f : kept.files) {
        paths.insert(f.path);
        paths.insert(f.path + kRestoreSuffix);
      }
      scope.Also(std::move(paths));
    }
  }
  for (const JournalEntry& f : journal.files) {
    const bool of_installation = OfInstallation(inst, f, scope);
    if (scope.interrupted()) {
      if (interrupted != nullptr) *interrupted = true;
      return "";
    }
    if (!of_installation) {
      return "it names " + Shown(f.path) + ", which is no file of this installation";
    }
  }
  return "";
}

std::string UnrestorableBecause(const Installation& inst, const Journal& journal,
                                bool* interrupted) {
  for (const JournalEntry& f : journal.files) {
    std::string why;
    int copy_fd = -1;
    const Finding finding = Examine(inst.fs(), f, /*stoppable=*/true, &why, &copy_fd);
    if (copy_fd >= 0) inst.fs().Close(copy_fd);
    if (finding == Finding::kInterrupted) {
      if (interrupted != nullptr) *interrupted = true;
      return "";
    }
    if (finding == Finding::kRefused) return why;
  }
  return "";
}

void RemoveLeftoverBackups(const Installation& inst, const Journal* listed, Console& console) {
  FileSystem& fs = inst.fs();
  std::set<std::string> kept;
  if (listed != nullptr) {
    for (const JournalEntry& f : listed->files) {
      if (f.backed_up) kept.insert(f.backup);
    }
  }
  std::vector<std::string> names;
  if (const int e = fs.ListDir(inst.DataDir(), &names); e != 0) {
    console.TellProblem("UNABLE TO LOOK FOR BACKUPS LEFT BY AN EARLIER RUN IN " +
                        Shown(inst.DataDir()) + ": " + std::strerror(e));
    return;
  }
  for (const std::string& name : names) {
    // The journal's temporary file is only ever written while a run holds the lock: one found
    // now was left by a run killed while it wrote its journal, which never began its stage.
    if (!IsBackupName(name) && name != TempJournalName()) continue;
    const std::string path = inst.DataFile(name);
    if (kept.count(path) != 0) continue;
    if (const int e = fs.Unlink(path); e != 0 && !IsMissingError(e)) {
      console.TellProblem("UNABLE TO REMOVE " + Shown(path) +
                          ", left by an earlier run: " + std::strerror(e));
    }
  }
}

JournalUse ReadUsableJournal(const Installation& inst, const Chain& chain, Journal* journal,
                             Console& console) {
  const std::string path = JournalPath(inst);
  const std::string unusable = "UNUSABLE UNDO JOURNAL " + path + ": ";
  const std::string advice = ": nothing is restored from it; restore the data files from a backup";
  std::string why;
  switch (ReadJournal(inst, journal, &why)) {
    case JournalRead::kNone:
      return JournalUse::kNone;
    case JournalRead::kUnreadable:
      console.SayLine("UNABLE TO READ " + path);
      return JournalUse::kRefused;
    case JournalRead::kDamaged:
      console.SayLine("DAMAGED UNDO JOURNAL " + path + ": restore the data files from a backup");
      return JournalUse::kRefused;
    case JournalRead::kForeign:
      console.SayLine(unusable + why + advice);
      return JournalUse::kRefused;
    case JournalRead::kOk:
      break;
  }
  bool interrupted = false;
  const bool to_restore = JournalToRestore(inst, *journal);
  // The journal of an undo that has committed is only removed: what it names is never acted on.
  if (to_restore || !journal->undo) why = UnusableBecause(inst, chain, *journal, &interrupted);
  // A journal whose stage recorded its version is only removed, backups and all: what they hold
  // is never put back.
  if (why.empty() && !interrupted && to_restore) {
    why = UnrestorableBecause(inst, *journal, &interrupted);
  }
  if (interrupted) return JournalUse::kInterrupted;
  if (!why.empty()) {
    console.SayLine(unusable + why + advice);
    return JournalUse::kRefused;
  }
  return JournalUse::kFound;
}

std::string UnusableJournalReason(const Installation& inst) {
  return "the undo journal " + JournalPath(inst) + " cannot be used";
}

}  // namespace upgrade
