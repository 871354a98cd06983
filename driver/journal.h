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
// The data directory may be writable by others, so a journal found at start is trusted only as
// far as it names files of the installation (see StageScope in journal.cpp); backups are only ever
// this program's own "upgrade.undo.N" files, and one that no usable journal lists is removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "driver/chain.h"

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
};

struct Journal {
  std::string entry;  // the entry version of the stage
  std::vector<JournalEntry> files;
};

// The journal's path: the data directory + kJournalFile.
std::string JournalPath(const Installation& inst);

// Keeps the files and writes the journal. False, with everything it made removed again, when a
// backup or the journal cannot be made; `*error` then says what failed (kBackUp naming the file,
// or kWrite naming the journal), for JournalFailureMessage.
bool BeginJournal(const Installation& inst, std::string_view entry,
                  const std::vector<StageFile>& files, Journal* journal, IoError* error);
// "UNABLE TO BACK UP /bbs/data/users.dat": the journal's failures name full paths.
std::string JournalFailureMessage(const IoError& error);

// After the stage: removes the journal, flushes its directory, then removes the backups. Fails
// when the journal's removal did not reach the disk (the journal may still be there); a backup
// that cannot be removed is named on standard error with the reason, and the next run removes
// it.
IoStatus EndJournal(const Installation& inst, const Journal& journal);

// Restores every file of the journal and removes backups and journal. False when a file could
// not be restored; the journal then stays for the next run to try again. A file whose directory
// no longer exists (or is a file) has nowhere to go back to: it is named on standard error and
// the restore goes on without it.
bool RollBack(const Installation& inst, const Journal& journal);

enum class JournalRead {
  kNone,        // there is no journal
  kOk,          // `*journal` holds it
  kUnreadable,  // it exists but cannot be read
  kDamaged,     // it is not a journal this program wrote
};
JournalRead ReadJournal(const Installation& inst, Journal* journal);

// Empty when a journal that was read names only files of the installation, else what makes it
// unusable. A file of the installation lies in the data directory, is farlon.dat (which always
// existed) or its temporary in the root, or lies in a directory that the stage of the journal's
// version names in its base files; its name is a plain one (no NUL, no "." or ".." step beyond
// those directories) and none of this program's own. Every backup the journal has is a regular
// file, never a link.
std::string UnusableBecause(const Installation& inst, const Chain& chain, const Journal& journal);

// The journal a run would act on: true with `*found` telling whether there is one, or false
// after a line that says why a run cannot use it (unreadable, damaged or unusable).
bool ReadUsableJournal(const Installation& inst, const Chain& chain, Journal* journal, bool* found);

// Why a run refuses to start when ReadUsableJournal failed, as standard error and the dry run
// give it: "the undo journal DIR/upgrade.jnl cannot be used".
std::string UnusableJournalReason(const Installation& inst);

// Removes every "upgrade.undo.N" of the data directory that `listed` (null: no journal) does not
// keep, as left by a run killed before its journal was written or a removal that failed after a
// commit. What cannot be removed or looked for is named on standard error.
void RemoveLeftoverBackups(const Installation& inst, const Journal* listed);

}  // namespace upgrade
