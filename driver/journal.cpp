#include "driver/journal.h"

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <vector>

#include "convert/installation.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_system.h"
#include "support/fresh_file.h"

namespace upgrade {
namespace {

constexpr const char* kMagic = "upgrade undo journal 1\n";
constexpr size_t kCopyBlock = 1 << 20;
// The journal is the program's own record of what a later run restores and removes: it stays
// the running user's, whoever owns the data directory.
constexpr unsigned kJournalMode = 0644;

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
  std::vector<char> block(kCopyBlock);
  while (err == 0) {
    size_t got = 0;
    err = fs.Read(src, block.data(), block.size(), &got);
    if (err != 0 || got == 0) break;
    size_t put = 0;
    err = fs.Write(dst, block.data(), got, &put);
    if (err == 0 && put != got) err = ENOSPC;
  }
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
    // creates its file there: undoing the stage removes that file.
    if (f.temporary && !info.is_regular && !info.is_directory) {
      journal->files.push_back({f.path, false, backup});
      continue;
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
    RemoveBackups(fs, journal->files, journal->files.size());
    return false;
  }
  return true;
}

std::string JournalFailureMessage(const IoError& error) {
  return FailureMessage(error, error.path);
}

bool EndJournal(const Installation& inst, const Journal& journal) {
  FileSystem& fs = inst.fs();
  bool ok = true;
  for (const JournalEntry& f : journal.files) {
    if (!f.backed_up) continue;
    const int e = fs.Unlink(f.backup);
    ok = ok && (e == 0 || IsMissingError(e));
  }
  if (!ok) return false;
  const int e = fs.Unlink(JournalPath(inst));
  if (e != 0 && e != ENOENT) return false;
  return fs.SyncDir(DirectoryOf(JournalPath(inst))) == 0;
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
    if (e != 0) {
      ok = false;
      continue;
    }
    // A rename between two names of one file changes nothing: the file was never replaced.
    if (PathPresent(fs, backup) == 1 && fs.Unlink(backup) != 0) ok = false;
  }
  for (const std::string& dir : dirs) ok = fs.SyncDir(dir) == 0 && ok;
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

bool ReadUsableJournal(const Installation& inst, Journal* journal, bool* found) {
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
  *found = true;
  return true;
}

}  // namespace upgrade
