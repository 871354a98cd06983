// The undo journal that makes a stage all-or-nothing.
//
// Before a stage changes anything, BeginJournal keeps the old content of every file the stage
// may touch (Conversion::files) in the data directory as "upgrade.undo.N": a hard link for a
// file the stage replaces through a rename, a copy for one it writes into (or where linking
// fails, as across file systems). Then it writes "upgrade.jnl" in the data directory: the stage's
// entry version and every file, with a backup or as one that did not exist. Backups and journal are
// on disk before the stage starts.
//
// A stage commits when its new version is recorded in farlon.dat (the password run, which records
// none, when its journal's removal is on disk); EndJournal then removes the journal and the
// backups. Until then RollBack puts every file back: backups are renamed over
// their files (copied back across file systems), files that did not exist are removed, and the
// journal goes last, so a restore that is cut short is simply done again from the same journal.
//
// The data directory may be writable by others, so a journal found at start is acted on only when
// it can have come from this program run by this user: the file is owned by the running user or
// by root and writable by no one else (looked at on its open descriptor). It records for every
// file the identity (device, inode) of the directory it lies in and of its backup, with the
// backup's owner and mode, and for a copy its size and a digest of its content: a backup is used
// only while it is still the file that was kept, and a name is acted on only in the directory it
// lay in, when it holds the kept file or a regular file the stage may have made. Backups are only
// ever this program's own "upgrade.undo.N" files, and one that no usable journal lists is
// removed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "driver/chain.h"
#include "support/file_ops.h"

namespace upgrade {

constexpr const char* kJournalFile = "upgrade.jnl";
// Backups are named kBackupPrefix + their number in the journal, in the data directory.
constexpr const char* kBackupPrefix = "upgrade.undo.";
// A backup from another file system is copied back through the file's name + this.
constexpr const char* kRestoreSuffix = ".undo";

struct JournalEntry {
  std::string path;
  bool backed_up = false;  // false: the file did not exist when the stage began
  std::string backup;      // where its old content is kept, when backed_up
  // What the journal knows of the file; false for a journal of the program's earlier format,
  // which recorded names only.
  bool identified = false;
  // The directory the file lies in, when the journal was made; none when it did not exist.
  bool in_directory = false;
  FileId directory;
  // With a backup: a copy (a file of its own) or a second name of the file itself.
  bool copied = false;
  // The backup's identity, owner, group and permission bits; for a copy its size and the CRC-64
  // of its content.
  FileId kept;
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned mode = 0;
  int64_t size = 0;
  uint64_t digest = 0;
};

struct Journal {
  std::string entry;  // the entry version of the stage
  // The journal of `upgrade --undo` (driver/kept.h), which commits when the list of kept data is
  // removed, not when a version is recorded: until then a restore puts the installation back as
  // it was before the undo.
  bool undo = false;
  std::vector<JournalEntry> files;
};

// The journal's path: the data directory + kJournalFile.
std::string JournalPath(const Installation& inst);

// True when a journal that was read is to be restored from, false when what it was written for
// has committed and it is only removed: a stage's journal is restored while the stored version is
// still its entry version, the journal of an undo while the list of kept data is there.
bool JournalToRestore(const Installation& inst, const Journal& journal);

// What stands at `path` itself, never followed (no FIFO or device is opened either). 0 or an
// errno value.
int LookAtName(FileSystem& fs, const std::string& path, FileInfo* info);
FileId IdentityOf(const FileInfo& info);
// A path as a terminal can show it: a forged one may hold any byte.
std::string Shown(const std::string& path);
// The CRC-64 of the content of the open file `fd`, read from its start; its size in `*size`.
// With `stoppable`, a stop ends the reading with EINTR. 0 or an errno value.
int ContentDigest(FileSystem& fs, int fd, bool stoppable, int64_t* size, uint64_t* digest);
// The same, read through `block` (not empty): digests taken on several threads at once, each with
// a small block of its own, stay within the run's memory.
int ContentDigest(FileSystem& fs, int fd, bool stoppable, std::span<char> block, int64_t* size,
                  uint64_t* digest);
// Copies the open regular file `src` (described by `info`) from its start to a fresh file `to`
// with its owner, group, permission bits and modification time; with `flush` the copy is on
// disk when this returns. `*made` describes the copy, `*size` and `*digest` its content. On a
// failure nothing is left at `to`. 0 or an errno value.
int CopyFileAs(FileSystem& fs, int src, const FileInfo& info, const std::string& to, bool flush,
               FileInfo* made, int64_t* size, uint64_t* digest);

// Keeps the files and writes the journal. When a backup or the journal cannot be made, what
// failed (kBackUp naming the file, or kWrite naming the journal), for JournalFailureMessage, with
// everything it made removed again.
IoStatus BeginJournal(const Installation& inst, std::string_view entry,
                      std::span<const StageFile> files, Journal* journal);
// The same for `files` followed by `more` (the kept data's own files), without a list that holds
// both.
IoStatus BeginJournal(const Installation& inst, std::string_view entry,
                      std::span<const StageFile> files, std::span<const StageFile> more,
                      Journal* journal);
// "UNABLE TO BACK UP /bbs/data/users.dat": the journal's failures name full paths.
std::string JournalFailureMessage(const IoError& error);

// The backups of committed stages, removed while the run goes on. Removing a backup that is its
// file's last name frees the file's blocks, which waits for the disk (milliseconds a file); the
// stages that follow need not wait with it. EndJournal hands the backups over under names that no
// journal gives a backup ("upgrade.undo.0N"), so that the next stage's backups never meet them;
// a run that ends before they are gone leaves them to the next run, which removes every backup
// that no journal keeps.
class BackupRemoval {
 public:
  BackupRemoval() = default;
  ~BackupRemoval() { Finish(); }
  BackupRemoval(const BackupRemoval&) = delete;
  BackupRemoval& operator=(const BackupRemoval&) = delete;

  // Waits for the backups handed over so far; each that could not be removed is named on
  // standard error as EndJournal names it, by its name in the journal, stage after stage.
  void Finish();

 private:
  friend IoStatus EndJournal(const Installation& inst, const Journal& journal,
                             bool version_recorded, Console& console, BackupRemoval* later);
  struct Handed {
    std::vector<std::string> backups;  // the name in the journal of each file being removed
    std::unique_ptr<UnlinkLater> removal;
    Console* console = nullptr;  // where its failures are told
  };
  std::vector<Handed> stages_;
  // The files handed over so far, which numbers their names.
  size_t handed_ = 0;
};

// After the stage: removes the journal, flushes its directory, then removes the backups. Fails
// when the journal's removal did not reach the disk (the journal may still be there); a backup
// that cannot be removed is named on standard error with the reason, and the next run removes
// it. With `version_recorded` the stage's new version is on disk, so that a journal that comes
// back is only ever removed: the backups go even when the journal's removal may not be on disk.
// With `later`, on a file system that takes calls from several threads, the backups are removed
// while the run goes on.
IoStatus EndJournal(const Installation& inst, const Journal& journal, bool version_recorded,
                    Console& console, BackupRemoval* later = nullptr);

// Restores every file of the journal and removes backups and journal. False when a file could
// not be restored; the journal then stays for the next run to try again. A file whose directory
// no longer exists (or is a file) has nowhere to go back to: it is named on standard error and
// the restore goes on without it. A backup that is no longer the file kept, a directory that is
// no longer the one the file lay in, or a name that holds what the stage never makes (a symbolic
// link, a directory, a special file) is never acted on: it is named on standard error and the
// restore fails.
bool RollBack(const Installation& inst, const Journal& journal, Console& console);

enum class JournalRead {
  kNone,        // there is no journal
  kOk,          // `*journal` holds it
  kUnreadable,  // it exists but cannot be read
  kDamaged,     // it is not a journal this program wrote
  kForeign,     // it is no regular file, or one that someone else owns or may write
};
// `*why` says what makes a journal foreign.
JournalRead ReadJournal(const Installation& inst, Journal* journal, std::string* why = nullptr);

// Empty when a journal that was read names only files of the installation, else what makes it
// unusable. A file of the installation lies in the data directory, is farlon.dat (which always
// existed) or its temporary in the root, or lies in a directory that the stage of the journal's
// version names in its base files; its name is a plain one (no NUL, no "." or ".." step beyond
// those directories) and none of this program's own. `*interrupted` is set, and the answer is
// empty, when a stop cut the reading of the base files short.
std::string UnusableBecause(const Installation& inst, const Chain& chain, const Journal& journal,
                            bool* interrupted = nullptr);

// Empty when the files of a journal can be restored from it, else why not: every backup is still
// the file that was kept (or has been put back already), every directory the one its file lay
// in, every name holds the kept file, nothing, or a regular file. A journal of the earlier format
// cannot tell. `*interrupted` as for UnusableBecause, when a stop cut the reading of a copy short.
std::string UnrestorableBecause(const Installation& inst, const Journal& journal,
                                bool* interrupted = nullptr);

enum class JournalUse {
  kNone,         // there is no journal
  kFound,        // `*journal` holds one that a run acts on
  kRefused,      // a line has said why a run cannot use it (unreadable, damaged or unusable)
  kInterrupted,  // a stop came while it was looked at
};
// The journal a run would act on. One whose stage recorded its version is only removed: its
// backups are not looked at. One whose stage did not must be restorable (UnrestorableBecause).
JournalUse ReadUsableJournal(const Installation& inst, const Chain& chain, Journal* journal,
                             Console& console);

// Why a run refuses to start when ReadUsableJournal failed, as standard error and the dry run
// give it: "the undo journal DIR/upgrade.jnl cannot be used".
std::string UnusableJournalReason(const Installation& inst);

// Removes every "upgrade.undo.N" of the data directory that `listed` (null: no journal) does not
// keep, as left by a run killed before its journal was written or a removal that failed after a
// commit, and the journal's temporary file left by a run killed while it wrote its journal. What
// cannot be removed or looked for is named on standard error.
void RemoveLeftoverBackups(const Installation& inst, const Journal* listed, Console& console);

}  // namespace upgrade
