#include "driver/upgrade.h"

#include <set>
#include <string>

#include "convert/installation.h"
#include "driver/journal.h"
#include "driver/options.h"
#include "driver/stage_files.h"
#include "driver/startup.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// Moves `name`.new over `name`.dat in the data directory. A missing ".new" file means that the
// conversion found no old file: there is nothing to put in place.
bool PutInPlace(const Installation& inst, const std::string& name) {
  std::string from = inst.DataFile(name + ".new");
  std::string to = inst.DataFile(name + ".dat");
  const int present = PathPresent(inst.fs(), from);
  if (present == 0) return true;
  // One rename in the same directory: a copy in its place would write into the old file, which
  // the undo journal keeps as a second name of the same data.
  if (present == 1 && FileRename(from, to) == kIoOk) return true;
  SayLine("UNABLE TO MOVE " + StrUpper(name) + ".NEW TO " + StrUpper(name) + ".DAT");
  return false;
}

// The files that the stage's conversions leave as ".new" for the driver, put in place.
bool Replace(const Installation& inst, std::span<const Conversion* const> conversions) {
  bool any = false;
  for (const Conversion* conversion : conversions) {
    if (conversion->put_in_place == nullptr) continue;
    if (!PutInPlace(inst, conversion->put_in_place)) return false;
    any = true;
  }
  // The renames have to be on disk before the version says they happened.
  if (any && inst.fs().SyncDir(inst.DataDir()) != 0) {
    SayLine("UNABLE TO FLUSH THE FILES OF THIS STAGE TO DISK");
    return false;
  }
  return true;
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

// Everything a stage wrote, renamed or created has to be on disk before its version says that it
// happened, in the data directory and in every base directory alike: one flush for each file
// system that holds a file of the stage. A directory that does not exist holds none of them.
bool FlushStageFiles(FileSystem& fs, const StageFileList& list) {
  std::set<std::string> dirs;
  for (const StageFile& file : list.files) dirs.insert(DirectoryOf(file.path));
  std::set<uint64_t> flushed;
  for (const std::string& dir : dirs) {
    SpaceInfo info;
    const int e = fs.Space(dir, &info);
    if (PathMissing(e) || (e == 0 && !flushed.insert(info.device).second)) continue;
    // A file system that cannot be told apart from the others is flushed all the same.
    if (fs.SyncFileSystem(dir) != 0) return false;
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
Outcome RunTransaction(Installation& inst, std::string_view entry, std::string_view next,
                       std::span<const Conversion* const> conversions, OnFailure on_failure) {
  const StageFileList list = StageFiles(inst, conversions, !next.empty());
  if (!list.error.empty()) {
    // The routine that needs the file fails before it starts: its title, then the failure in
    // place of its result word, or the scan stage's own report, whose first line follows the
    // title as it does when the routine cannot open a base file.
    if (list.needs != nullptr) Say(list.needs->title);
    if (on_failure == OnFailure::kScanReport) {
      PrintScanReport();
    } else {
      SayLine(list.error);
    }
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  Journal journal;
  std::string error;
  if (!BeginJournal(inst, entry, list.files, &journal, &error)) {
    SayLine(error);
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  bool ok = !StopRequested();
  for (const Conversion* conversion : conversions) {
    if (!ok) break;
    ok = conversion->run(inst);
    if (!ok && on_failure == OnFailure::kScanReport && !StopRequested()) PrintScanReport();
  }
  ok = ok && !StopRequested() && Replace(inst, conversions);
  if (ok && !FlushStageFiles(inst.fs(), list)) {
    SayLine("UNABLE TO FLUSH THE FILES OF THIS STAGE TO DISK");
    ok = false;
  }
  if (ok && !next.empty() && !inst.RecordVersion(next)) {
    SayLine("UNABLE TO RECORD VERSION " + std::string(next) + " IN FARLON.DAT");
    ok = false;
  }
  if (ok) {
    // Committed: a journal or backup left behind here is removed by the next run.
    EndJournal(inst, journal);
    return Outcome::kCommitted;
  }
  if (!RollBack(inst, journal)) {
    SayLine("UNABLE TO RESTORE THE FILES OF THIS STAGE: run upgrade again to restore them");
    return Outcome::kStuck;
  }
  SayLine("The files of this stage were restored as they were before it began");
  if (StopRequested()) return Outcome::kInterrupted;
  return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
}

// Runs the stages from the stored version on; stops at the first that fails or cannot run.
Outcome WalkChain(const Chain& chain, Installation& inst) {
  for (const Stage& stage : chain.stages) {
    if (!StartsAt(stage, inst.Version())) continue;
    if (!Available(stage)) break;
    if (StopRequested()) return Outcome::kInterrupted;
    const Outcome outcome =
        RunTransaction(inst, stage.entry, stage.next, stage.conversions, stage.on_failure);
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
// removed. False when the files could not be restored or the journal not read. Backups that no
// journal keeps any more go first, whatever the run does afterwards.
bool Recover(const Chain& chain, Installation& inst) {
  Journal journal;
  bool found = false;
  if (!ReadUsableJournal(inst, chain, &journal, &found)) return false;
  RemoveLeftoverBackups(inst, found ? &journal : nullptr);
  if (!found) return true;
  if (!SameVersion(journal.entry, inst.Version())) {
    EndJournal(inst, journal);
    return true;
  }
  if (!RollBack(inst, journal)) {
    SayLine("UNABLE TO RESTORE THE FILES OF THE UNFINISHED STAGE: run upgrade again");
    return false;
  }
  SayLine("An earlier run stopped during a stage: the files of that stage were restored");
  // farlon.dat may have been put back too: the header is read again from the restored file.
  int64_t size = 0;
  if (inst.Load(&size) != LoadResult::kOk) {
    SayLine("Error opening FARLON.DAT run this in root Farlon directory");
    return false;
  }
  return true;
}

}  // namespace

int RunUpgrade(const Chain& chain, int argc, const char* const* argv) {
  if (const std::optional<int> status = RunOptionWord(chain, argc, argv)) return *status;
  const bool password_word = argc > 1 && StrUpper(argv[1]) == "PASSWORD";
  Installation inst(Fs());
  RunLock lock(inst.fs());
  if (StartUp(chain, password_word, lock, inst)) return 1;
  const bool password_mode = password_word && IsLatest(inst.Version());

  if (!Recover(chain, inst)) return 1;

  if (password_mode) {
    if (chain.password == nullptr) return 0;
    const Conversion* const conversions[] = {chain.password};
    const Outcome outcome = RunTransaction(inst, kLatestVersion, "", conversions, OnFailure::kStop);
    if (outcome == Outcome::kStuck) return StopRequested() ? InterruptedStatus() : 1;
    return outcome == Outcome::kInterrupted ? InterruptedStatus() : 0;
  }
  if (IsLatest(inst.Version())) {
    SayLine("No actions to take, your data files are up to date");
    return 0;
  }
  switch (WalkChain(chain, inst)) {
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
