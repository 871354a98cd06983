// The undo journal that makes a stage all-or-nothing.
//
// Before a stage changes anything, BeginJournal keeps the old content of every file the stage
// may touch (Conversion::files) in the data directory as "upgrade.undo.N": a hard link for a
// file the stage replaces through a rename, a copy for one it writes into (or where linking
// fails, as across file systems). Then it writes "upgrade.jnl" in the data directory: the stage's
// entry version and every file, with a backup or as one that did not exist. Backups and journal are
// on disk before the stage starts.
//
// The stage commits when its new version is recorded in farlon.dat; EndJournal then removes the
// backups and the journal. Until then RollBack puts every file back: backups are renamed over
// their files (copied back across file systems), files that did not exist are removed, and the
// journal goes last, so a restore that is cut short is simply done again from the same journal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"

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

// After the commit: removes the backups, then the journal. False when something was left; the
// next run removes it, as the journal's version is no longer the stored one.
bool EndJournal(const Installation& inst, const Journal& journal);

// Restores every file of the journal and removes backups and journal. False when a file could
// not be restored; the journal then stays for the next run to try again.
bool RollBack(const Installation& inst, const Journal& journal);

enum class JournalRead {
  kNone,        // there is no journal
  kOk,          // `*journal` holds it
  kUnreadable,  // it exists but cannot be read
  kDamaged,     // it is not a journal this program wrote
};
JournalRead ReadJournal(const Installation& inst, Journal* journal);

// The journal a run would act on: true with `*found` telling whether there is one, or false
// after a line that says why a run cannot use it (unreadable or damaged).
bool ReadUsableJournal(const Installation& inst, Journal* journal, bool* found);

}  // namespace upgrade
