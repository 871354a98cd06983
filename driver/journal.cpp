#include "driver/journal.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "convert/installation.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/fresh_file.h"

namespace upgrade {
namespace {

constexpr const char* kMagic = "upgrade undo journal 1\n";
constexpr size_t kCopyBlock = 1 << 20;
// The journal is the program's own record of what a later run restores and removes: it stays
// the running user's, whoever owns the data directory.
constexpr unsigned kJournalMode = 0644;

// "upgrade.undo." followed by a number: a backup this program makes.
bool IsBackupName(const std::string& name) {
  const std::string prefix = kBackupPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The journal, its temporary and the backups: no stage ever keeps or removes them as its files.
bool IsOwnName(const std::string& name) {
  return name == kJournalFile || name == std::string(kJournalFile) + ".tmp" ||
         name.compare(0, std::strlen(kBackupPrefix), kBackupPrefix) == 0;
}

// A path as a terminal can show it: a forged one may hold any byte.
std::string Shown(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  return out;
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

// The device and inode of each existing directory of `dirs`: a directory is known by what it
// is, not by how its path is written (a base path through a symbolic link, a resolved target).
std::set<std::pair<uint64_t, uint64_t>> Identities(FileSystem& fs,
                                                   const std::set<std::string>& dirs) {
  std::set<std::pair<uint64_t, uint64_t>> ids;
  for (const std::string& dir : dirs) {
    FileInfo info;
    if (fs.Stat(DirectoryName(dir), &info) == 0 && info.is_directory) {
      ids.insert({info.device, info.inode});
    }
  }
  return ids;
}

bool IsOneOf(FileSystem& fs, const std::string& dir,
             const std::set<std::pair<uint64_t, uint64_t>>& ids) {
  FileInfo info;
  return fs.Stat(DirectoryName(dir), &info) == 0 && info.is_directory &&
         ids.count({info.device, info.inode}) != 0;
}

// Which directories and files outside the data directory the stage of a journal names through
// its base files. Built only when a journal names such a file: it reads the base files.
class StageScope {
 public:
  StageScope(const Installation& inst, const Chain& chain, const std::string& entry)
      : inst_(inst), chain_(chain), entry_(entry) {}

  bool Holds(const std::string& path) {
    if (!built_) {
      built_ = true;
      for (const StageFile& f : FilesOfStage(inst_, chain_, entry_).files) {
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

 private:
  const Installation& inst_;
  const Chain& chain_;
  const std::string& entry_;
  bool built_ = false;
  std::set<std::string> paths_;
  std::set<std::string> dirs_;
  bool identified_ = false;
  std::set<std::pair<uint64_t, uint64_t>> ids_;
};

bool OfInstallation(const Installation& inst, const JournalEntry& f, StageScope& scope) {
  if (f.path.find('\0') != std::string::npos) return false;
  const std::string dir = DirectoryOf(f.path);
  const std::string name = f.path.substr(dir.size());
  if (name.empty() || name == "." || name == ".." || IsOwnName(name)) return false;
  // A run refuses to start without farlon.dat: no stage began without it.
  if (f.path == inst.RootFile(kConfigFile)) return f.backed_up;
  if (dir == inst.DataDir() || f.path == inst.RootFile(kConfigTempFile)) return true;
  return scope.Holds(f.path);
}

// Empty, or why the backup at `backup` is none that this program made: it makes regular files,
// a hard link or a fresh copy, never a symbolic link or a special file.
std::string ForeignBackup(FileSystem& fs, const std::string& backup) {
  const int present = PathPresent(fs, backup);
  // None: an earlier restore renamed it into place. A dangling link is never followed either.
  if (present == 0) return "";
  FileInfo info;
  int e = present < 0 ? EIO : fs.Stat(backup, &info);
  if (e != 0) return "its backup " + backup + " cannot be looked at";
  if (!info.is_regular) return "its backup " + backup + " is not a regular file";
  int fd = -1;
  e = fs.Open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, &fd);
  if (e == ELOOP) return "its backup " + backup + " is a symbolic link";
  if (e != 0) return "its backup " + backup + " cannot be opened: " + std::strerror(e);
  fs.Close(fd);
  return "";
}

// Every backup lies in the data directory, numbered by its place in the journal: the one
// flush of that directory that puts the journal in place also puts every backup there.
std::string BackupName(const Installation& inst, size_t index) {
  return inst.DataFile(kBackupPrefix + std::to_string(index + 1));
}

// Copies a file with its owner, group, permission bits and modification time. A restore renames the
// copy over the file, which must then look as it did. With `flush` the copy is on disk when this
// returns; without, the caller flushes it.
int CopyExactly(FileSystem& fs, const std::string& from, const std::string& to, bool flush) {
  int src = -1;
  if (int e = fs.Open(from, O_RDONLY | O_NONBLOCK, 0, &src)) return e;
  FileInfo info;
  int err = fs.StatFd(src, &info);
  if (err == 0 && !info.is_regular) err = EINVAL;
  // A fresh file, with the owner, group and mode of the one kept: an old name could share its
  // data with the file being kept, or point anywhere.
  int dst = -1;
  if (err == 0) err = CreateFresh(fs, to, OwnerOf(info), &dst);
  if (err != 0) {
    fs.Close(src);
    return err;
  }
  err = CopyContents(fs, src, dst, kCopyBlock);
  if (err == 0 && flush) err = fs.Sync(dst);
  const int close_err = fs.Close(dst);
  if (err == 0) err = close_err;
  fs.Close(src);
  if (err == 0) err = fs.SetMTime(to, info.mtime);
  return err;
}

// Puts a backup that lies on another file system back in place: a copy beside the file, renamed
// over it. The backup stays until the caller removes it, so a restore cut short starts again.
int CopyBack(FileSystem& fs, const std::string& backup, const std::string& path) {
  const std::string temp = path + kRestoreSuffix;
  int e = CopyExactly(fs, backup, temp, true);
  if (e == 0) e = fs.Rename(temp, path);
  // The caller removes the backup next, in another directory: a flush of that directory could
  // put the removal on disk before the copy's name, and a power cut between the two would leave
  // neither the backup nor the restored file.
  if (e == 0) e = fs.SyncDir(DirectoryOf(path));
  if (e != 0) fs.Unlink(temp);
  return e;
}

void PutText(std::string& out, const char* tag, const std::string& value) {
  out += tag;
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

std::string Serialize(const Journal& journal) {
  std::string out = kMagic;
  PutText(out, "entry", journal.entry);
  for (const JournalEntry& f : journal.files) PutText(out, f.backed_up ? "B" : "N", f.path);
  out += "end " + std::to_string(journal.files.size()) + "\n";
  return out;
}

// Reads `tag` " " length ":" value "\n" at `*at`.
bool GetText(const std::string& in, size_t* at, std::string* tag, std::string* value) {
  const size_t space = in.find(' ', *at);
  if (space == std::string::npos) return false;
  *tag = in.substr(*at, space - *at);
  const size_t colon = in.find(':', space);
  if (colon == std::string::npos || colon == space + 1 || colon - space > 6) return false;
  size_t length = 0;
  for (size_t i = space + 1; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    length = length * 10 + static_cast<size_t>(in[i] - '0');
  }
  if (colon + 1 + length >= in.size() || in[colon + 1 + length] != '\n') return false;
  *value = in.substr(colon + 1, length);
  *at = colon + 2 + length;
  return true;
}

bool Parse(const Installation& inst, const std::string& in, Journal* journal) {
  const std::string magic = kMagic;
  if (in.compare(0, magic.size(), magic) != 0) return false;
  size_t at = magic.size();
  std::string tag;
  std::string value;
  if (!GetText(in, &at, &tag, &value) || tag != "entry") return false;
  journal->entry = value;
  journal->files.clear();
  while (at < in.size() && in.compare(at, 4, "end ") != 0) {
    if (!GetText(in, &at, &tag, &value) || (tag != "B" && tag != "N")) return false;
    journal->files.push_back({value, tag == "B", BackupName(inst, journal->files.size())});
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

bool BeginJournal(const Installation& inst, std::string_view entry,
                  const std::vector<StageFile>& files, Journal* journal, IoError* error) {
  FileSystem& fs = inst.fs();
  journal->entry = std::string(entry);
  journal->files.clear();
  // The directories a file written through a symbolic link may lie in: the data directory and
  // those of the stage's own files. A link planted elsewhere would have the program, perhaps
  // run as root, rewrite a file that is none of the installation's.
  std::set<std::string> dirs = {inst.DataDir()};
  for (const StageFile& f : files) {
    if (const std::string dir = DirectoryOf(f.path); !dir.empty()) dirs.insert(dir);
  }
  const std::set<std::pair<uint64_t, uint64_t>> trusted = Identities(fs, dirs);
  for (const StageFile& f : files) {
    const std::string backup = BackupName(inst, journal->files.size());
    // Looked at again, whatever the list found: only a file that is really missing may be
    // removed by a restore. One that cannot be looked at stops the stage before it starts.
    FileInfo info;
    const int stat_err = fs.Stat(f.path, &info);
    if (IsMissingError(stat_err)) {
      journal->files.push_back({f.path, false, backup});
      continue;
    }
    if (stat_err != 0) {
      *error = {IoAction::kBackUp, stat_err, f.path};
      RemoveBackups(fs, journal->files, journal->files.size());
      return false;
    }
    // A FIFO, a device or a socket at a temporary name is removed unopened when the stage
    // creates its file there, and so is a symbolic link, never followed (its target may be any
    // file): undoing the stage removes that file.
    if (f.temporary && !info.is_directory) {
      std::string named = f.path;
      const int e = info.is_regular ? fs.LinkTarget(f.path, &named) : 0;
      if (e != 0) {
        *error = {IoAction::kBackUp, e, f.path};
        RemoveBackups(fs, journal->files, journal->files.size());
        return false;
      }
      if (!info.is_regular || named != f.path) {
        journal->files.push_back({f.path, false, backup});
        continue;
      }
    }
    // A directory under a file's name is neither opened nor replaced by the conversions, nor is
    // any other entry that is no regular file: the conversions refuse to open it.
    if (!info.is_regular) continue;
    // A file written where it stands through a symbolic link (a lastread file kept elsewhere)
    // is written in the file the link names: that file is kept and put back, and the link
    // stays a link.
    std::string kept = f.path;
    if (const int e = f.backup == BackupKind::kCopy ? fs.LinkTarget(f.path, &kept) : 0; e != 0) {
      *error = {IoAction::kBackUp, e, f.path};
      RemoveBackups(fs, journal->files, journal->files.size());
      return false;
    }
    if (kept != f.path && !IsOneOf(fs, DirectoryOf(kept), trusted)) {
      *error = {IoAction::kBackUp, kLinksOutside, f.path};
      RemoveBackups(fs, journal->files, journal->files.size());
      return false;
    }
    bool linked = false;
    if (f.backup == BackupKind::kLink) {
      int e = fs.Link(f.path, backup);
      // A backup left by a run that stopped before its journal was written is stale.
      if (e == EEXIST && fs.Unlink(backup) == 0) e = fs.Link(f.path, backup);
      // Another file system than the data directory's (EXDEV) takes a copy.
      linked = e == 0;
    }
    if (const int e = linked ? 0 : CopyExactly(fs, kept, backup, false); e != 0) {
      fs.Unlink(backup);
      *error = {IoAction::kBackUp, e, f.path};
      RemoveBackups(fs, journal->files, journal->files.size());
      return false;
    }
    journal->files.push_back({kept, true, backup});
  }
  // One flush of the data directory's file system puts every copy and every backup name on
  // disk, where a flush per copy would cost one disk commit each.
  const std::string text = Serialize(*journal);
  int err = fs.SyncFileSystem(DirectoryOf(JournalPath(inst)));
  if (err == 0) {
    const IoStatus written =
        ReplaceFileDurably(fs, JournalPath(inst), JournalPath(inst) + ".tmp",
                           ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           FileOwner{.mode = kJournalMode});
    if (!written.ok()) err = written.error().error != 0 ? written.error().error : EIO;
  }
  if (err != 0) {
    *error = {IoAction::kWrite, err, JournalPath(inst)};
    // A journal whose directory could not be flushed may be in place: the stage does not begin,
    // and nothing is left for a later run to act on.
    fs.Unlink(JournalPath(inst));
    RemoveBackups(fs, journal->files, journal->files.size());
    return false;
  }
  return true;
}

std::string JournalFailureMessage(const IoError& error) {
  return FailureMessage(error, error.path);
}

IoStatus EndJournal(const Installation& inst, const Journal& journal) {
  FileSystem& fs = inst.fs();
  // The journal goes first and its removal reaches the disk before any backup is touched: a
  // journal left on disk would have the next run put its backups back. A backup left once the
  // journal is gone is listed by none, and the next run removes it.
  const std::string path = JournalPath(inst);
  if (const int e = fs.Unlink(path); e != 0 && !IsMissingError(e)) {
    return IoError{IoAction::kRemove, e, path};
  }
  if (const int e = fs.SyncDir(DirectoryOf(path)); e != 0) {
    return IoError{IoAction::kFlush, e, DirectoryOf(path)};
  }
  std::vector<std::string> backups;
  for (const JournalEntry& f : journal.files) {
    if (f.backed_up) backups.push_back(f.backup);
  }
  const std::vector<int> removed = UnlinkAll(fs, backups);
  for (size_t i = 0; i < backups.size(); ++i) {
    if (const int e = removed[i]; e != 0 && !IsMissingError(e)) {
      TellLine("UNABLE TO REMOVE " + backups[i] + ": " + std::strerror(e) +
               " (the next run removes it)");
    }
  }
  return {};
}

bool RollBack(const Installation& inst, const Journal& journal) {
  FileSystem& fs = inst.fs();
  bool ok = true;
  std::set<std::string> dirs;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    dirs.insert(DirectoryOf(it->path));
    if (!it->backed_up) {
      const int present = PathPresent(fs, it->path);
      if (present < 0 || (present == 1 && fs.Unlink(it->path) != 0)) ok = false;
      continue;
    }
    const std::string& backup = it->backup;
    const int have_backup = PathPresent(fs, backup);
    if (have_backup < 0) {
      ok = false;
      continue;
    }
    // No backup left: an earlier restore already renamed it into place.
    if (have_backup == 0) continue;
    int e = fs.Rename(backup, it->path);
    if (e == EXDEV) e = CopyBack(fs, backup, it->path);
    if (IsMissingError(e) && DirectoryGone(fs, DirectoryOf(it->path))) {
      TellLine("The directory of " + it->path +
               " no longer exists: its old content was not put back");
      fs.Unlink(backup);
      continue;
    }
    if (e != 0) {
      ok = false;
      continue;
    }
    // A rename between two names of one file changes nothing: the file was never replaced.
    if (PathPresent(fs, backup) == 1 && fs.Unlink(backup) != 0) ok = false;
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

JournalRead ReadJournal(const Installation& inst, Journal* journal) {
  FileSystem& fs = inst.fs();
  const std::string path = JournalPath(inst);
  const int present = PathPresent(fs, path);
  if (present == 0) return JournalRead::kNone;
  if (present < 0) return JournalRead::kUnreadable;
  int fd = -1;
  if (fs.Open(path, O_RDONLY, 0, &fd) != 0) return JournalRead::kUnreadable;
  int64_t size = 0;
  std::string text;
  bool ok = fs.Size(fd, &size) == 0 && size >= 0 && size < (int64_t{1} << 30);
  if (ok) {
    text.resize(static_cast<size_t>(size));
    size_t got = 0;
    ok = fs.ReadAt(fd, 0, text.data(), text.size(), &got) == 0 && got == text.size();
  }
  fs.Close(fd);
  if (!ok) return JournalRead::kUnreadable;
  return Parse(inst, text, journal) ? JournalRead::kOk : JournalRead::kDamaged;
}

std::string UnusableBecause(const Installation& inst, const Chain& chain, const Journal& journal) {
  StageScope scope(inst, chain, journal.entry);
  for (const JournalEntry& f : journal.files) {
    if (!OfInstallation(inst, f, scope)) {
      return "it names " + Shown(f.path) + ", which is no file of this installation";
    }
  }
  for (const JournalEntry& f : journal.files) {
    if (!f.backed_up) continue;
    if (std::string why = ForeignBackup(inst.fs(), f.backup); !why.empty()) return why;
  }
  return "";
}

void RemoveLeftoverBackups(const Installation& inst, const Journal* listed) {
  FileSystem& fs = inst.fs();
  std::set<std::string> kept;
  if (listed != nullptr) {
    for (const JournalEntry& f : listed->files) {
      if (f.backed_up) kept.insert(f.backup);
    }
  }
  std::vector<std::string> names;
  if (const int e = fs.ListDir(inst.DataDir(), &names); e != 0) {
    TellLine("UNABLE TO LOOK FOR BACKUPS LEFT BY AN EARLIER RUN IN " + Shown(inst.DataDir()) +
             ": " + std::strerror(e));
    return;
  }
  for (const std::string& name : names) {
    if (!IsBackupName(name)) continue;
    const std::string path = inst.DataFile(name);
    if (kept.count(path) != 0) continue;
    if (const int e = fs.Unlink(path); e != 0 && !IsMissingError(e)) {
      TellLine("UNABLE TO REMOVE " + path + ", left by an earlier run: " + std::strerror(e));
    }
  }
}

bool ReadUsableJournal(const Installation& inst, const Chain& chain, Journal* journal,
                       bool* found) {
  *found = false;
  switch (ReadJournal(inst, journal)) {
    case JournalRead::kNone:
      return true;
    case JournalRead::kUnreadable:
      SayLine("UNABLE TO READ " + JournalPath(inst));
      return false;
    case JournalRead::kDamaged:
      SayLine("DAMAGED UNDO JOURNAL " + JournalPath(inst) +
              ": restore the data files from a backup");
      return false;
    case JournalRead::kOk:
      break;
  }
  if (const std::string why = UnusableBecause(inst, chain, *journal); !why.empty()) {
    SayLine("UNUSABLE UNDO JOURNAL " + JournalPath(inst) + ": " + why +
            ": nothing is restored from it; restore the data files from a backup");
    return false;
  }
  *found = true;
  return true;
}

}  // namespace upgrade
