#include "driver/upgrade.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "driver/banner.h"
#include "driver/config_header.h"
#include "driver/journal.h"
#include "driver/options.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// The data files that stage 1.12 A37 writes as ".new" and the driver puts in place.
constexpr const char* kStage4Files[] = {"fbases", "mbases", "users", "event", "servers"};

bool Available(const Stage& stage) {
  for (Routine r : stage.routines) {
    if (r == nullptr) return false;
  }
  return true;
}

// Moves `name`.new over `name`.dat in the data directory. A missing ".new" file means that the
// conversion found no old file: there is nothing to put in place.
bool PutInPlace(const std::string& name) {
  std::string from = DataFile(name + ".new");
  std::string to = DataFile(name + ".dat");
  const int present = PathPresent(from);
  if (present == 0) return true;
  // One rename in the same directory: a copy in its place would write into the old file, which
  // the undo journal keeps as a second name of the same data.
  if (present == 1 && FileRename(from, to) == kIoOk) return true;
  SayLine("UNABLE TO MOVE " + StrUpper(name) + ".NEW TO " + StrUpper(name) + ".DAT");
  return false;
}

bool Replace(AfterStage after) {
  bool ok = true;
  switch (after) {
    case AfterStage::kNothing:
      return true;
    case AfterStage::kReplaceStage4:
      for (const char* name : kStage4Files) {
        if (!PutInPlace(name)) return false;
      }
      break;
    case AfterStage::kReplaceUsers:
      ok = PutInPlace("users");
      break;
  }
  // The renames have to be on disk before the version says they happened.
  return ok && Fs().SyncDir(DirectoryOf(DataFile("x"))) == 0;
}

void PrintClosingLines() {
  SayLine("");
  SayLine("Complete!");
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

void PrintScanReport() {
  SayLine("An error occured during conversion.");
  SayLine("You may need to delete *.scn in the DATA directory");
  SayLine("and MSGS directory");
}

// The directory in which the data files are looked up must exist; a configuration copied from
// another machine would otherwise make every data file look missing.
bool DataDirectoryExists(std::string* dir) {
  *dir = DirectoryOf(Header().DataPath());
  if (dir->empty()) return true;
  FileInfo info;
  return Fs().Stat(*dir, &info) == 0 && info.is_directory;
}

bool IsChainEntry(const Chain& chain, const std::string& version) {
  for (const Stage& stage : chain.stages) {
    if (stage.entry == version) return true;
  }
  return false;
}

// Everything a stage wrote, renamed or created has to be on disk before its version says that it
// happened, in the data directory and in every base directory alike: one flush for each file
// system that holds a file of the stage. A directory that does not exist holds none of them.
bool FlushStageFiles(const StageFileList& list) {
  std::set<std::string> dirs;
  for (const StageFile& file : list.files) dirs.insert(DirectoryOf(file.path));
  std::set<uint64_t> flushed;
  for (const std::string& dir : dirs) {
    SpaceInfo info;
    if (Fs().Space(dir, &info) != 0 || !flushed.insert(info.device).second) continue;
    if (Fs().SyncFileSystem(dir) != 0) return false;
  }
  return true;
}

enum class Outcome {
  kCommitted,
  kFailed,       // the stage's files are as they were; the run goes on to its closing lines
  kEndRun,       // the same, and the run ends at once with exit status 0
  kInterrupted,  // the same, after a stop was requested
  kStuck,        // the files could not all be put back: the journal stays for the next run
};

// Runs one stage as a transaction: journal, routines, replacement, version, and on any failure
// the restore of every file the stage may have touched. `next` empty: no version is recorded
// (the password run, whose last rename is its commit).
Outcome RunTransaction(std::string_view entry, std::string_view next, bool password_mode,
                       std::span<const Routine> routines, AfterStage after, OnFailure on_failure) {
  const StageFileList list = StageFiles(entry, password_mode);
  if (!list.error.empty()) {
    SayLine(list.error);
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  Journal journal;
  std::string error;
  if (!BeginJournal(entry, list.files, &journal, &error)) {
    SayLine(error);
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  bool ok = !StopRequested();
  for (Routine r : routines) {
    if (!ok) break;
    ok = r();
    if (!ok && on_failure == OnFailure::kScanReport && !StopRequested()) PrintScanReport();
  }
  ok = ok && !StopRequested() && Replace(after);
  if (ok && !FlushStageFiles(list)) {
    SayLine("UNABLE TO FLUSH THE FILES OF THIS STAGE TO DISK");
    ok = false;
  }
  if (ok && !next.empty() && !RecordVersion(next)) {
    SayLine("UNABLE TO RECORD VERSION " + std::string(next) + " IN FARLON.DAT");
    ok = false;
  }
  if (ok) {
    // Committed: a journal or backup left behind here is removed by the next run.
    EndJournal(journal);
    return Outcome::kCommitted;
  }
  if (!RollBack(journal)) {
    SayLine("UNABLE TO RESTORE THE FILES OF THIS STAGE: run upgrade again to restore them");
    return Outcome::kStuck;
  }
  SayLine("The files of this stage were restored as they were before it began");
  if (StopRequested()) return Outcome::kInterrupted;
  return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
}

// Runs the stages from the stored version on; stops at the first that fails or cannot run.
Outcome WalkChain(const Chain& chain) {
  for (const Stage& stage : chain.stages) {
    if (Header().Version() != stage.entry) continue;
    if (!Available(stage)) break;
    if (StopRequested()) return Outcome::kInterrupted;
    const Outcome outcome = RunTransaction(stage.entry, stage.next, false, stage.routines,
                                           stage.after, stage.on_failure);
    if (outcome != Outcome::kCommitted) return outcome;
  }
  // A stop that comes after the last stage has committed finds nothing left to stop.
  return Outcome::kCommitted;
}

int InterruptedStatus() {
  SayLine("The run was interrupted");
  return 128 + StopSignal();
}

// A journal left by a run that stopped inside a stage: its files are put back, so that the
// stage runs again from its start. A journal of a stage that had recorded its version is only
// removed. False when the files could not be restored or the journal not read.
bool Recover() {
  Journal journal;
  bool found = false;
  if (!ReadUsableJournal(&journal, &found)) return false;
  if (!found) return true;
  if (journal.entry != Header().Version()) {
    EndJournal(journal);
    return true;
  }
  if (!RollBack(journal)) {
    SayLine("UNABLE TO RESTORE THE FILES OF THE UNFINISHED STAGE: run upgrade again");
    return false;
  }
  SayLine("An earlier run stopped during a stage: the files of that stage were restored");
  // farlon.dat may have been put back too: the header is read again from the restored file.
  int64_t size = 0;
  if (LoadHeader(&size) != LoadResult::kOk) {
    SayLine("Error opening FARLON.DAT run this in root Farlon directory");
    return false;
  }
  return true;
}

// Holds the lock that keeps a second run out of the installation.
class RunLock {
 public:
  ~RunLock() {
    if (fd_ >= 0) Fs().Close(fd_);
  }
  int Take() { return Fs().LockDir("", &fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

int RunUpgrade(const Chain& chain, int argc, const char* const* argv) {
  if (const std::optional<int> status = RunOptionWord(chain, argc, argv)) return *status;
  PrintBanner();

  // The installation's root directory is never replaced, and the bulletin-board system never
  // locks it: a lock there keeps out a second run and nothing else, and dies with the process.
  RunLock lock;
  if (int e = lock.Take(); e != 0) {
    if (e == EWOULDBLOCK || e == EAGAIN) {
      SayLine("Another upgrade is running in this directory: wait until it has ended");
    } else {
      SayLine(std::string("Unable to lock this directory: ") + std::strerror(e));
    }
    return 1;
  }

  int64_t size = 0;
  switch (LoadHeader(&size)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kCannotOpen:
      SayLine("Error opening FARLON.DAT run this in root Farlon directory");
      return 1;
    case LoadResult::kTooShort:
      SayLine("FARLON.DAT is too short: it holds " + std::to_string(size) + " bytes of the " +
              std::to_string(kConfigRecordSize) + " of a configuration record");
      return 1;
  }

  const std::string version = Header().Version();
  SayLine("Current data file version.....: v" + version);
  SayLine("Latest data file revision is..: v" + std::string(kLatestVersion));
  SayLine("");

  const std::string word = argc > 1 ? StrUpper(argv[1]) : std::string();
  const bool password_mode = word == "PASSWORD" && version == kLatestVersion;

  if (password_mode || IsChainEntry(chain, version)) {
    std::string dir;
    if (!DataDirectoryExists(&dir)) {
      SayLine("Data directory " + dir + " does not exist: check DataPath in FARLON.DAT");
      return 1;
    }
  }

  if (!Recover()) return 1;

  if (password_mode) {
    if (chain.password == nullptr) return 0;
    const Routine routines[] = {chain.password};
    const Outcome outcome = RunTransaction(kLatestVersion, "", true, routines,
                                           AfterStage::kReplaceUsers, OnFailure::kStop);
    if (outcome == Outcome::kStuck) return StopRequested() ? InterruptedStatus() : 1;
    return outcome == Outcome::kInterrupted ? InterruptedStatus() : 0;
  }
  if (version == kLatestVersion) {
    SayLine("No actions to take, your data files are up to date");
    return 0;
  }
  switch (WalkChain(chain)) {
    case Outcome::kInterrupted:
      return InterruptedStatus();
    case Outcome::kEndRun:
      return 0;
    case Outcome::kStuck:
      // The next run restores what this one could not: not a run that ended.
      return StopRequested() ? InterruptedStatus() : 1;
    case Outcome::kCommitted:
    case Outcome::kFailed:
      break;
  }
  PrintClosingLines();
  return 0;
}

}  // namespace upgrade
