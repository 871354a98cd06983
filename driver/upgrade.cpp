#include "driver/upgrade.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "convert/users/password.h"
#include "driver/journal.h"
#include "driver/kept.h"
#include "driver/options.h"
#include "driver/run_log.h"
#include "driver/stage_files.h"
#include "driver/startup.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/platform/process.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// Moves `name`.new over `name`.dat in the data directory. A missing ".new" file means that the
// conversion found no old file: there is nothing to put in place.
bool PutInPlace(const Installation& inst, RunContext& run, const std::string& name) {
  const ReplacedFile file = ThroughNew(inst, name);
  const std::string& from = file.replacement;
  const std::string& to = file.dat;
  const int looked = inst.fs().Exists(from);
  if (IsMissingError(looked)) return true;
  // One rename in the same directory: a copy in its place would write into the old file, which
  // the undo journal keeps as a second name of the same data.
  const IoStatus moved =
      looked == 0 ? RenameFile(inst.fs(), from, to) : IoError{IoAction::kLook, looked, from};
  if (moved.ok()) return true;
  IoError failure = moved.error();
  failure.what = IoAction::kMove;
  run.Fail(failure, "UNABLE TO MOVE " + StrUpper(name) + ".NEW TO " + StrUpper(name) + ".DAT");
  return false;
}

// The files that the stage's conversions leave as ".new" for the driver, put in place. The
// renames reach the disk with the stage's flush of its file systems, before its version.
bool Replace(const Installation& inst, RunContext& run,
             std::span<const Conversion* const> conversions) {
  for (const Conversion* conversion : conversions) {
    if (conversion->put_in_place == nullptr) continue;
    if (!PutInPlace(inst, run, conversion->put_in_place)) return false;
  }
  return true;
}

void PrintClosingLines(Console& console) {
  console.SayLine("");
  console.SayLine("Complete!");
  console.SayLine("");
  console.SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  console.SayLine("      additional steps depending on the version you are upgrading from.");
}

void PrintScanReport(Console& console) {
  console.SayLine("An error occured during conversion.");
  console.SayLine("You may need to delete *.scn in the DATA directory");
  console.SayLine("and MSGS directory");
}

// Everything a stage wrote, renamed or created has to be on disk before its version says that it
// happened, in the data directory and in every base directory alike: one flush for each file
// system that holds a file of the stage. A directory that does not exist holds none of them.
// This is also the flush pass of the files a conversion rewrites in place (lastread files,
// indexes), which are written without a flush of their own.
IoStatus FlushStageFiles(FileSystem& fs, const StageFileList& list) {
  std::set<std::string> dirs;
  for (const StageFile& file : list.files) dirs.insert(DirectoryOf(file.path));
  return FlushFileSystems(fs, dirs);
}

constexpr const char* kHashedCount = "passwords hashed";

// A backup or a journal that cannot be made for want of permission in the data directory, where
// the journal keeps them: the directory, not the file being kept, is what the sysop has to fix.
IoError JournalFailureCause(const Installation& inst, Console& console, const IoError& error) {
  if (error.error != EACCES && error.error != EPERM && error.error != EROFS) return error;
  const std::string dir = DirectoryName(inst.DataDir());
  SpaceInfo space;
  if (inst.fs().Space(dir, &space) != 0 || space.writable) return error;
  console.TellProblem(
      "the data directory " + dir + " cannot be written" +
      (space.read_only ? " (its file system is read-only)" : " by this user") +
      ": the undo journal keeps the files of a stage there before the stage begins");
  return IoError{error.what, error.error, dir};
}

enum class Outcome {
  kCommitted,
  kFailed,       // the stage's files are as they were; the run goes on to its closing lines
  kEndRun,       // the same, and the run ends at once
  kInterrupted,  // the same, after a stop was requested
  kStuck,        // the files could not all be put back: the journal stays for the next run
  kRefused,      // the stage names a directory of another installation: it never began
};

Outcome RunStage(Installation& inst, RunContext& run, std::string_view entry, std::string_view next,
                 std::span<const Conversion* const> conversions, OnFailure on_failure,
                 BackupRemoval& removal, Keeper* keeper);

// Why the stage that ended with `outcome` failed or was refused, as its log line gives it.
std::string StageReason(const RunContext& run, Outcome outcome);

LogOutcome LogOutcomeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kCommitted:
      return LogOutcome::kDone;
    case Outcome::kFailed:
    case Outcome::kEndRun:
      return LogOutcome::kFailed;
    case Outcome::kInterrupted:
      return LogOutcome::kInterrupted;
    case Outcome::kStuck:
      return LogOutcome::kNotRestored;
    case Outcome::kRefused:
      return LogOutcome::kRefused;
  }
  return LogOutcome::kFailed;
}

// A stage and what it counted for the summary: a stage put back converted nothing. The passwords
// it hashed are what its conversions derived meanwhile. Its line in the log says what it did. With
// `keeper`, the stage keeps the old content of the files it changes first.
Outcome RunTransaction(Installation& inst, RunContext& run, RunLog& log, std::string_view entry,
                       std::string_view next, std::span<const Conversion* const> conversions,
                       OnFailure on_failure, BackupRemoval& removal, Keeper* keeper) {
  const auto started = std::chrono::steady_clock::now();
  // The stage counts on its own, for its line; the run's counts take its counts in afterwards.
  RunContext::Counts before = run.counts();
  run.RestoreCounts({});
  const uint64_t derived = run.hashed();
  const Outcome outcome =
      RunStage(inst, run, entry, next, conversions, on_failure, removal, keeper);
  // What the stage freed is not to stay resident under what the next one allocates.
  ReleaseFreedMemory();
  LogEntry line;
  line.kind = LogKind::kStage;
  line.from = std::string(entry);
  line.to = std::string(next.empty() ? entry : next);
  line.outcome = LogOutcomeOf(outcome);
  if (outcome != Outcome::kCommitted) {
    run.RestoreCounts(std::move(before));
    line.reason = StageReason(run, outcome);
    line.seconds = SecondsSince(started);
    log.Append(line);
    return outcome;
  }
  // The password run names its count even when it hashed none.
  if (const uint64_t hashed = run.hashed() - derived; hashed != 0 || next.empty()) {
    run.Count(kHashedCount, hashed);
  }
  line.counts = run.counts();
  run.RestoreCounts(std::move(before));
  for (const auto& [what, n] : line.counts) {
    uint64_t total = n;
    if (what == kHashedCount) {
      for (const auto& [counted, so_far] : run.counts()) {
        if (counted == kHashedCount) total += so_far;
      }
    }
    run.Count(what, total);
  }
  line.seconds = SecondsSince(started);
  log.Append(line);
  return outcome;
}

// Runs one stage as a transaction: journal, routines, replacement, version, and on any failure
// the restore of every file the stage may have touched. `next` empty: no version is recorded
// (the password run, whose commit is the removal of its journal: while the journal is on disk,
// the stored version is still its entry version, and the next run would put its files back).
// The backups of a committed stage go to `removal`, removed while the run goes on.
Outcome RunStage(Installation& inst, RunContext& run, std::string_view entry, std::string_view next,
                 std::span<const Conversion* const> conversions, OnFailure on_failure,
                 BackupRemoval& removal, Keeper* keeper) {
  Console& console = run.console();
  run.ClearFailure();
  const StageFileList list = StageFiles(inst, conversions, !next.empty());
  if (!list.error.empty() && StopRequested()) {
    // A stop while the base files were read: nothing has changed yet, and nothing failed.
    if (list.needs != nullptr) console.Say(list.needs->title);
    console.SayLine("INTERRUPTED");
    run.NoteFailure(list.cause);
    return Outcome::kInterrupted;
  }
  if (!list.error.empty()) {
    // The routine that needs the file fails before it starts: its title, then the failure in
    // place of its result word, or the scan stage's own report, whose first line follows the
    // title as it does when the routine cannot open a base file.
    if (list.needs != nullptr) console.Say(list.needs->title);
    if (on_failure == OnFailure::kScanReport) {
      run.NoteFailure(list.cause);
      PrintScanReport(console);
    } else {
      run.Fail(list.cause, list.error);
    }
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  if (const std::optional<ForeignDirectory> other = DirectoryOfAnotherInstallation(inst, list)) {
    console.TellProblem("the " + other->Text() + ", not this one, " + CurrentDirectoryName() +
                        ": " + CopiedInstallationAdvice(console.ProgramName()));
    return Outcome::kRefused;
  }
  Journal journal;
  // With keeping, the journal also keeps the list of kept data and the names the stage may keep
  // its files under: a stage put back takes what it kept back with it.
  std::vector<StageFile> kept_too;
  if (keeper != nullptr) {
    std::string why;
    if (const IoStatus prepared = keeper->Prepare(list.files, &kept_too, &why); !prepared.ok()) {
      if (!why.empty()) console.TellProblem(why);
      run.Fail(JournalFailureCause(inst, console, prepared.error()),
               JournalFailureMessage(prepared.error()));
      return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
    }
  }
  if (const IoStatus begun = BeginJournal(inst, entry, list.files, kept_too, &journal);
      !begun.ok()) {
    run.Fail(JournalFailureCause(inst, console, begun.error()),
             JournalFailureMessage(begun.error()));
    return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
  }
  // The kept list's text and the journal's were only needed to make the journal: the
  // conversions' threads and buffers take their place.
  ReleaseFreedMemory();
  bool ok = !StopRequested();
  {
    // From the journal on, the stage touches the files of its list and nothing else, and each
    // of them only while it is the file the list found.
    StageGuard guard(inst.fs(), list);
    FileSystem& unguarded = inst.UseFileSystem(guard);
    for (const Conversion* conversion : conversions) {
      if (!ok) break;
      ok = conversion->run(inst, run);
      if (!ok && on_failure == OnFailure::kScanReport && !StopRequested()) PrintScanReport(console);
    }
    // The conversions read the base files again: they must have met the records the list was
    // made from.
    if (ok && !StopRequested()) {
      if (const IoStatus same = BasesUnchanged(unguarded, list); !same.ok()) {
        run.Fail(same.error(),
                 StrUpper(same.error().path.substr(DirectoryOf(same.error().path).size())) +
                     " CHANGED DURING THE RUN");
        ok = false;
      }
    }
    if (ok && StopRequested()) {
      // Every conversion has said its result word: the restore that follows must not read as a
      // failure of theirs.
      console.SayLine(
          "Interrupted before the stage was recorded as done: its conversions had ended, but "
          "the stage is put back as a whole");
      ok = false;
    }
    ok = ok && Replace(inst, run, conversions);
    if (ok) {
      if (const IoStatus flushed = FlushStageFiles(inst.fs(), list); !flushed.ok()) {
        run.Fail(flushed.error(), "UNABLE TO FLUSH THE FILES OF THIS STAGE TO DISK");
        ok = false;
      }
    }
    // The old content of what the stage changed first goes to the kept data before the stage
    // commits.
    if (ok && keeper != nullptr) {
      if (const IoStatus kept = keeper->Keep(unguarded, journal, entry); !kept.ok()) {
        run.Fail(kept.error(), FailureMessage(kept.error(), kept.error().path));
        ok = false;
      }
    }
    if (ok && !next.empty()) {
      if (const IoStatus recorded = inst.RecordVersion(next, console); !recorded.ok()) {
        run.Fail(recorded.error(),
                 "UNABLE TO RECORD VERSION " + std::string(next) + " IN FARLON.DAT");
        ok = false;
      }
    }
    // The version changed farlon.dat after the kept list recorded it. Should that fail, the
    // journal stays, and the next run records it before it removes the journal.
    if (ok && keeper != nullptr && !next.empty()) {
      if (const IoStatus recorded = keeper->Recorded(unguarded); !recorded.ok()) {
        inst.UseFileSystem(unguarded);
        console.TellProblem(FailureMessage(recorded.error(), recorded.error().path) + ": " +
                            std::strerror(recorded.error().error) + " (the next run records it)");
        return Outcome::kCommitted;
      }
    }
    inst.UseFileSystem(unguarded);
  }
  if (ok) {
    const IoStatus ended =
        EndJournal(inst, journal, /*version_recorded=*/!next.empty(), console, &removal);
    if (ended.ok()) return Outcome::kCommitted;
    if (!next.empty()) {
      // After a recorded version, a journal left behind is only removed by the next run.
      console.TellProblem(FailureMessage(ended.error(), ended.error().path) + ": " +
                          std::strerror(ended.error().error) + " (the next run removes it)");
      return Outcome::kCommitted;
    }
    run.Fail(ended.error(), FailureMessage(ended.error(), ended.error().path));
    ok = false;
  }
  // The user file built in this run leaves the disk with the stage's files.
  run.ForgetBuiltUsers();
  if (!RollBack(inst, journal, console)) {
    console.SayLine("UNABLE TO RESTORE THE FILES OF THIS STAGE: run " + console.ProgramName() +
                    " again to restore them");
    return Outcome::kStuck;
  }
  console.SayLine("The files of this stage were restored as they were before it began");
  AfterRollBack(inst, journal, console);
  if (StopRequested()) return Outcome::kInterrupted;
  return on_failure == OnFailure::kEndRun ? Outcome::kEndRun : Outcome::kFailed;
}

// Runs the stages from the stored version on; stops at the first that fails or cannot run.
Outcome WalkChain(const Chain& chain, Installation& inst, RunContext& run, RunLog& log,
                  BackupRemoval& removal, Keeper* keeper) {
  for (const Stage& stage : chain.stages) {
    if (!StartsAt(stage, inst.Version())) continue;
    if (!Available(stage)) break;
    if (StopRequested()) return Outcome::kInterrupted;
    const Outcome outcome = RunTransaction(inst, run, log, stage.entry, stage.next,
                                           stage.conversions, stage.on_failure, removal, keeper);
    if (outcome != Outcome::kCommitted) return outcome;
  }
  // A stop that comes after the last stage has committed finds nothing left to stop.
  return Outcome::kCommitted;
}

// The one line on standard error after a run that stopped: where the data stands and why.
void TellStopped(const Installation& inst, Console& console, std::string_view why,
                 std::string_view next_step) {
  console.TellProblem("stopped at data version " + inst.Version() + ": " + std::string(why) + "; " +
                      std::string(next_step));
}

std::string Interruption() {
  const int signal = StopSignal();
  const std::optional<std::string> name = SignalName(signal);
  return "interrupted by signal " + std::to_string(signal) + (name ? " (" + *name + ")" : "");
}

// Why the last stage failed: the system's reason from its file failure; a failure that was no
// file's has its line on standard output.
std::string FailureReason(const RunContext& run) {
  if (StopRequested()) return Interruption();
  if (run.failure()) return Reason(*run.failure());
  return "a conversion failed (its line above says how)";
}

constexpr const char* kForeignStageDirectory =
    "a directory of the stage lies inside another installation";

std::string StageReason(const RunContext& run, Outcome outcome) {
  if (outcome == Outcome::kRefused) return kForeignStageDirectory;
  if (StopRequested()) return Interruption();
  if (run.failure()) return Reason(*run.failure());
  return "a conversion failed (its result word on standard output says how)";
}

int InterruptedStatus(const Installation& inst, Console& console) {
  console.SayLine("The run was interrupted");
  TellStopped(inst, console, Interruption(), "run " + console.ProgramName() + " again to go on");
  return StoppedStatus();
}

// A stage that failed and was put back: exit status 3.
int FailedStatus(const Installation& inst, const RunContext& run) {
  Console& console = run.console();
  TellStopped(inst, console, FailureReason(run),
              "fix this and run " + console.ProgramName() + " again");
  return kStatusStageFailed;
}

// A stage that would have reached into another installation, which it never began: status 1
// when nothing changed, 3 after stages that completed in this run.
int RefusedStatus(const Installation& inst, Console& console, const std::string& started_at) {
  TellStopped(inst, console, kForeignStageDirectory,
              "correct the paths and run " + console.ProgramName() + " again");
  return inst.Version() == started_at ? 1 : kStatusStageFailed;
}

// A stage whose files could not all be put back: the next run restores them.
int StuckStatus(const Installation& inst, const RunContext& run) {
  Console& console = run.console();
  if (StopRequested()) return InterruptedStatus(inst, console);
  TellStopped(inst, console, FailureReason(run),
              "the files of that stage could not all be put back: run " + console.ProgramName() +
                  " again to restore them");
  return 1;
}

enum class Recovery {
  kGoOn,
  kRefused,      // the line that says why has been printed
  kInterrupted,  // a stop came while the journal was looked at: nothing was changed
};

// A journal left by a run that stopped inside a stage: its files are put back, so that the
// stage runs again from its start, and farlon.dat, which may have been put back too, is read and
// checked again as at the start. A journal of a stage that had recorded its version is only
// removed. Backups that no journal keeps any more go first, whatever the run does afterwards.
// `*why_refused` says why a run refused after the journal's files were put back (or could not all
// be); it stays empty for a journal that a run cannot use, which changes nothing.
// `*finished_undo`, when given, is set when the journal was that of an undo that had committed.
Recovery Recover(const Chain& chain, bool password_word, RunLock& lock, Installation& inst,
                 Console& console, std::string* why_refused, bool* finished_undo = nullptr) {
  Journal journal;
  const JournalUse use = ReadUsableJournal(inst, chain, &journal, console);
  if (use == JournalUse::kInterrupted) return Recovery::kInterrupted;
  if (use == JournalUse::kRefused) {
    console.TellProblem(UnusableJournalReason(inst));
    return Recovery::kRefused;
  }
  const bool found = use == JournalUse::kFound;
  RemoveLeftoverBackups(inst, found ? &journal : nullptr, console);
  if (!found) {
    RemoveKeptLeftovers(inst, console);
    return Recovery::kGoOn;
  }
  if (!JournalToRestore(inst, journal)) {
    // A journal that cannot be removed now stays harmless: its stage recorded its version (an
    // undo: removed its list of kept data, whose directory the undo had yet to remove). What the
    // stage's version left farlon.dat as goes to the kept list first.
    if (!journal.undo) {
      if (const IoStatus recorded = RecordConfigState(inst.fs(), inst, journal); !recorded.ok()) {
        console.SayLine(FailureMessage(recorded.error(), recorded.error().path));
        *why_refused = Reason(recorded.error()) + ": the kept list cannot be completed";
        console.TellProblem(*why_refused);
        return Recovery::kRefused;
      }
    }
    (void)EndJournal(inst, journal, /*version_recorded=*/true, console);
    if (journal.undo) {
      RemoveKeptLeftovers(inst, console);
      if (finished_undo != nullptr) *finished_undo = true;
    }
    return Recovery::kGoOn;
  }
  if (!RollBack(inst, journal, console)) {
    console.SayLine("UNABLE TO RESTORE THE FILES OF THE UNFINISHED STAGE: run " +
                    console.ProgramName() + " again");
    *why_refused =
        "the files of the stage that an earlier run left unfinished could not all be put "
        "back: run " +
        console.ProgramName() + " again to restore them";
    console.TellProblem(*why_refused);
    return Recovery::kRefused;
  }
  console.SayLine(journal.undo ? "An earlier undo stopped before it was done: the installation "
                                 "was put back as it was before it"
                               : "An earlier run stopped during a stage: the files of that "
                                 "stage were restored");
  if (!journal.undo) AfterRollBack(inst, journal, console);
  RemoveKeptLeftovers(inst, console);
  // farlon.dat may have been put back too: it is read and checked again as at the start.
  if (const std::optional<std::string> why =
          CheckStartAgain(chain, password_word, lock, inst, console)) {
    *why_refused = *why;
    console.TellProblem(*why);
    return Recovery::kRefused;
  }
  return Recovery::kGoOn;
}

// The one line on standard error at the end of a run that converted: what, in counts, and how
// long it took.
void TellSummary(const RunContext& run, const std::string& what,
                 std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string line = what + " in " + DurationText(seconds);
  const char* separator = ": ";
  for (const auto& [counted, n] : run.counts()) {
    line += separator + std::to_string(n) + " " + counted;
    separator = ", ";
  }
  run.TellProblem(line);
}

// A run that keeps the old data needs the space for it on the data directory's file system: the
// files it keeps are no longer freed when it ends. Nothing, or the reason it refuses to start,
// after the line that tells the sysop.
std::optional<std::string> KeepingRefused(const Chain& chain, bool password_mode,
                                          const Installation& inst, Console& console) {
  KeptList kept;
  std::string why;
  const std::string& name = console.ProgramName();
  if (const KeptRead read = ReadKept(inst, &kept, &why);
      read == KeptRead::kUnusable || read == KeptRead::kUnreadable) {
    console.SayLine(std::string(read == KeptRead::kUnreadable ? "UNABLE TO READ THE KEPT DATA: "
                                                              : "UNUSABLE KEPT DATA: ") +
                    why);
    return why + ": a run would keep the old data there; move it away, or run " + name +
           " --no-keep to convert without keeping the old data";
  }
  const KeepNeed need = WhatARunKeeps(inst, chain, password_mode);
  SpaceInfo space;
  const std::string dir = DirectoryName(inst.DataDir());
  if (need.bytes == 0 || inst.fs().Space(dir, &space) != 0 || need.bytes <= space.available) {
    return std::nullopt;
  }
  console.SayLine("Not enough free space to keep the old data: a run would keep " +
                  SizeText(need.bytes) + " in " + dir + ", which has " + SizeText(space.available) +
                  " free");
  return "keeping the old data needs " + SizeText(need.bytes) + " on the file system of " + dir +
         ", which has " + SizeText(space.available) + " free: free some space, or run " + name +
         " --no-keep to convert without keeping the old data (then only your own backup leads "
         "back)";
}

// A run without keeping over kept data: the undo puts back what is kept, which is only the whole
// of the old data while every run keeps what it changes first. A file that this run would change
// and that is not kept would stay converted beside old data put back: the run refuses to start
// then. Nothing, or the reason, after the line that tells the sysop.
std::optional<std::string> UnkeptRunRefused(const Chain& chain, bool password_mode,
                                            const Installation& inst, Console& console) {
  KeptList kept;
  std::string why;
  if (ReadKept(inst, &kept, &why) != KeptRead::kOk) return std::nullopt;
  const KeepNeed need = WhatARunKeeps(inst, chain, password_mode);
  if (need.files == 0) return std::nullopt;
  const std::string& name = console.ProgramName();
  console.SayLine("KEPT DATA FROM VERSION " + kept.version +
                  " IS THERE: a run without keeping "
                  "would leave it unable to go back");
  return "the " + KeptDescription(inst, kept) + " holds the data as it was before the runs that " +
         "kept it; a run without keeping would change " + Count(need.files, "file", "files") +
         " that it does not hold, and '" + name +
         " --undo' would then put old data beside new: run " + name + " without --no-keep, or " +
         name + " --forget to let the kept data go first";
}

// On data that is up to date: where the kept data is and what to do with it.
void TellKeptData(const Installation& inst, Console& console) {
  KeptList kept;
  std::string why;
  if (ReadKept(inst, &kept, &why) != KeptRead::kOk) return;
  const std::string& name = console.ProgramName();
  console.TellProblem("the " + KeptDescription(inst, kept) + ": '" + name +
                      " --undo' goes back to it, '" + name + " --forget' removes it");
}

// The run on the installation in the current directory, after the option words. `*logged`
// becomes the run's line for the log (all but its exit status). A run that refuses to start
// writes none: it has changed nothing, and it has not made sure that farlon.dat names this
// installation's own data directory (a copy's names the original's).
int RunInstallation(const Chain& chain, const CommandLine& line, Installation& inst,
                    RunContext& run, RunLog& log, std::optional<LogEntry>* logged) {
  Console& console = run.console();
  const auto started = std::chrono::steady_clock::now();
  const bool password_word = line.password_word;
  RunLock lock(inst.fs());
  if (const std::optional<std::string> why = StartUp(chain, password_word, lock, inst, console)) {
    // Standard output has the line the sysop knows; standard error the reason, for a run whose
    // output goes to a log or nowhere.
    console.TellProblem(*why);
    return 1;
  }
  const bool would_convert =
      (password_word && IsLatest(inst.Version())) || IsChainEntry(chain, inst.Version());
  LogEntry entry;
  entry.from = inst.Version();
  auto ended = [&](LogOutcome outcome, int status, std::string reason = {}) {
    entry.to = inst.Version();
    entry.outcome = outcome;
    entry.reason = std::move(reason);
    entry.counts = run.counts();
    entry.seconds = SecondsSince(started);
    *logged = std::move(entry);
    return status;
  };

  // Data that nothing converts is reported as it is; where its paths name nothing usable, no
  // journal or backup is looked for there, and no log is written there.
  const bool usable = would_convert || PathsUsable(inst);
  if (usable) log.Place(inst);
  std::string refused;
  switch (usable ? Recover(chain, password_word, lock, inst, console, &refused) : Recovery::kGoOn) {
    case Recovery::kGoOn:
      break;
    // A run that refuses to start, or is stopped, before it has changed anything writes no
    // line either: "refused, nothing changed" holds for the data directory too.
    case Recovery::kRefused:
      if (refused.empty()) return 1;
      return ended(LogOutcome::kRefused, 1, refused);
    case Recovery::kInterrupted:
      return InterruptedStatus(inst, console);
  }
  const bool password_mode = password_word && IsLatest(inst.Version());
  Keeper keeper(inst);
  Keeper* const keeping = line.Has(Option::kNoKeep) ? nullptr : &keeper;
  if (password_mode || IsChainEntry(chain, inst.Version())) {
    if (const std::optional<std::string> why =
            keeping != nullptr ? KeepingRefused(chain, password_mode, inst, console)
                               : UnkeptRunRefused(chain, password_mode, inst, console)) {
      console.TellProblem(*why);
      return 1;
    }
  }

  if (password_mode) {
    entry.kind = LogKind::kPassword;
    if (chain.password == nullptr) return ended(LogOutcome::kDone, 0);
    const Conversion* const conversions[] = {chain.password};
    BackupRemoval removal;
    const Outcome outcome = RunTransaction(inst, run, log, kLatestVersion, "", conversions,
                                           OnFailure::kStop, removal, keeping);
    // What a backup that cannot be removed says comes before the run's last lines.
    removal.Finish();
    const std::string reason =
        outcome == Outcome::kCommitted ? std::string() : StageReason(run, outcome);
    switch (outcome) {
      case Outcome::kCommitted:
        TellSummary(run, "converted the passwords held as text", started);
        return ended(LogOutcome::kDone, 0);
      case Outcome::kInterrupted:
        return ended(LogOutcome::kInterrupted, InterruptedStatus(inst, console), reason);
      case Outcome::kStuck:
        return ended(LogOutcome::kNotRestored, StuckStatus(inst, run), reason);
      case Outcome::kRefused:
        return ended(LogOutcome::kRefused, RefusedStatus(inst, console, inst.Version()), reason);
      case Outcome::kFailed:
      case Outcome::kEndRun:
        break;
    }
    return ended(LogOutcome::kFailed, FailedStatus(inst, run), reason);
  }
  if (IsLatest(inst.Version())) {
    console.SayLine("No actions to take, your data files are up to date");
    TellKeptData(inst, console);
    return ended(LogOutcome::kUpToDate, 0);
  }
  const std::string started_at = inst.Version();
  BackupRemoval removal;
  const Outcome outcome = WalkChain(chain, inst, run, log, removal, keeping);
  // What a backup that cannot be removed says comes before the run's last lines.
  removal.Finish();
  if (outcome == Outcome::kFailed || outcome == Outcome::kCommitted) PrintClosingLines(console);
  if (inst.Version() != started_at) {
    TellSummary(run, "converted the data from " + started_at + " to " + inst.Version(), started);
  }
  const LogOutcome result = LogOutcomeOf(outcome);
  const std::string reason =
      outcome == Outcome::kCommitted ? std::string() : StageReason(run, outcome);
  switch (outcome) {
    case Outcome::kRefused:
      return ended(result, RefusedStatus(inst, console, started_at), reason);
    case Outcome::kInterrupted:
      return ended(result, InterruptedStatus(inst, console), reason);
    case Outcome::kEndRun:
    case Outcome::kFailed:
      return ended(result, FailedStatus(inst, run), reason);
    case Outcome::kStuck:
      // The next run restores what this one could not: not a run that ended.
      return ended(result, StuckStatus(inst, run), reason);
    case Outcome::kCommitted:
      break;
  }
  if (!IsChainEntry(chain, started_at)) {
    return ended(result, 0, "the stored version is none that this program converts from");
  }
  return ended(result, 0);
}

// The exit status of a start whose recovery refused or was interrupted; nothing to go on.
std::optional<int> RecoveryStatus(Recovery recovery, const Installation& inst, Console& console) {
  switch (recovery) {
    case Recovery::kGoOn:
      break;
    case Recovery::kRefused:
      return 1;
    case Recovery::kInterrupted:
      return InterruptedStatus(inst, console);
  }
  return std::nullopt;
}

// The start of --undo and --forget: as a run's (the banner, the lock, the version lines, and the
// restore of a stage that an earlier run left unfinished), then the kept data, checked. Nothing,
// or the exit status of a start that refused.
std::optional<int> StartOnKept(const Chain& chain, RunLock& lock, Installation& inst,
                               Console& console, std::string_view command, KeptList* kept) {
  if (const std::optional<std::string> why = StartUp(chain, false, lock, inst, console)) {
    console.TellProblem(*why);
    return 1;
  }
  bool finished_undo = false;
  std::string refused;
  if (const std::optional<int> status = RecoveryStatus(
          Recover(chain, false, lock, inst, console, &refused, &finished_undo), inst, console)) {
    return *status;
  }
  std::string why;
  const KeptRead read = ReadKept(inst, kept, &why);
  switch (read) {
    case KeptRead::kNone:
      if (finished_undo) {
        // An undo stopped after it had put everything back: it is done now.
        console.SayLine("An earlier undo had put the data back; what it kept is now removed");
        return command == "--undo" ? 0 : 1;
      }
      console.SayLine("No earlier data is kept: there is nothing to go back to");
      console.TellProblem("nothing is kept in " + DirectoryName(inst.DataDir()) + ": " +
                          std::string(command) + " has nothing to act on");
      return 1;
    case KeptRead::kUnusable:
    case KeptRead::kUnreadable:
      console.SayLine(std::string(read == KeptRead::kUnreadable ? "UNABLE TO READ THE KEPT DATA: "
                                                                : "UNUSABLE KEPT DATA: ") +
                      why);
      console.TellProblem(why + ": " + std::string(command) + " changed nothing");
      return 1;
    case KeptRead::kOk:
      break;
  }
  bool interrupted = false;
  const std::string problem = KeptFilesProblem(inst, *kept, &interrupted);
  if (interrupted) return InterruptedStatus(inst, console);
  if (!problem.empty()) {
    console.SayLine("UNUSABLE KEPT DATA: " + problem);
    console.TellProblem(problem + ": " + std::string(command) + " changed nothing");
    return 1;
  }
  return std::nullopt;
}

// upgrade --undo [--force]: the kept data put back, as one transaction.
int RunUndo(const Chain& chain, const CommandLine& line, Installation& inst, Console& console,
            RunLog& log) {
  const auto started = std::chrono::steady_clock::now();
  RunLock lock(inst.fs());
  KeptList kept;
  if (const std::optional<int> status = StartOnKept(chain, lock, inst, console, "--undo", &kept)) {
    return *status;
  }
  log.Place(inst);
  LogEntry entry;
  entry.kind = LogKind::kUndo;
  entry.from = inst.Version();
  auto logged = [&](LogOutcome outcome, int status, std::string reason = {}) {
    entry.to = inst.Version();
    entry.outcome = outcome;
    entry.reason = std::move(reason);
    entry.seconds = SecondsSince(started);
    entry.status = status;
    log.Append(entry);
    return status;
  };
  bool interrupted = false;
  const std::vector<std::string> changed = ChangedSinceKept(inst, kept, &interrupted);
  if (interrupted) return InterruptedStatus(inst, console);
  const bool force = line.Has(Option::kForce);
  const std::string& name = console.ProgramName();
  for (const std::string& path : changed) {
    console.SayLine("CHANGED SINCE IT WAS CONVERTED: " + Shown(path));
  }
  if (!changed.empty() && !force) {
    console.TellProblem(Count(changed.size(), "file has", "files have") +
                        " changed since the runs left it (the board wrote to them): going back "
                        "would lose those changes, so nothing was changed; '" +
                        name + " --undo --force' goes back all the same");
    return logged(LogOutcome::kRefused, 1,
                  Count(changed.size(), "file has", "files have") + " changed since the runs");
  }
  if (!changed.empty()) {
    console.TellProblem("going back all the same (--force): what changed in " +
                        Count(changed.size(), "file", "files") + " since the runs is lost");
  }
  console.SayLine("Going back to the data of version " + kept.version + ", kept " + kept.time);
  IoError error;
  uint64_t put_back = 0;
  for (const KeptEntry& f : kept.files) put_back += f.created ? 0 : 1;
  switch (UndoKept(inst, kept, console, &error)) {
    case UndoOutcome::kDone:
      console.SayLine("The data is back at version " + kept.version +
                      ", as it was before it was converted");
      entry.counts = {{"files put back", put_back},
                      {"files removed", kept.files.size() - put_back}};
      entry.outcome = LogOutcome::kDone;
      entry.to = kept.version;
      entry.seconds = SecondsSince(started);
      entry.status = 0;
      log.Append(entry);
      return 0;
    case UndoOutcome::kInterrupted:
      console.SayLine("The undo was interrupted: the installation is as it was before it");
      TellStopped(inst, console, Interruption(), "run " + name + " --undo again to go back");
      return logged(LogOutcome::kInterrupted, StoppedStatus(), Interruption());
    case UndoOutcome::kFailed:
      console.SayLine(FailureMessage(error, error.path));
      console.SayLine("The undo failed: the installation is as it was before it");
      TellStopped(inst, console, Reason(error), "fix this and run " + name + " --undo again");
      return logged(LogOutcome::kFailed, kStatusStageFailed, Reason(error));
    case UndoOutcome::kStuck:
      break;
  }
  console.SayLine("UNABLE TO PUT THE INSTALLATION BACK AS IT WAS BEFORE THE UNDO: run " + name +
                  " again to restore it");
  if (StopRequested()) return InterruptedStatus(inst, console);
  TellStopped(
      inst, console, Reason(error),
      "what the undo changed could not all be put back: run " + name + " again to restore it");
  return logged(LogOutcome::kNotRestored, 1, Reason(error));
}

// upgrade --forget: the kept data removed.
int RunForget(const Chain& chain, Installation& inst, Console& console, RunLog& log) {
  const auto started = std::chrono::steady_clock::now();
  RunLock lock(inst.fs());
  KeptList kept;
  if (const std::optional<int> status =
          StartOnKept(chain, lock, inst, console, "--forget", &kept)) {
    return *status;
  }
  log.Place(inst);
  LogEntry entry;
  entry.kind = LogKind::kForget;
  entry.from = inst.Version();
  entry.to = inst.Version();
  entry.status = 0;
  if (const IoStatus removed = ForgetKept(inst); !removed.ok()) {
    console.SayLine(FailureMessage(removed.error(), removed.error().path));
    console.TellProblem(Reason(removed.error()) + "; run " + console.ProgramName() +
                        " --forget again to remove the rest");
    entry.outcome = LogOutcome::kFailed;
    entry.reason = Reason(removed.error());
    entry.status = 1;
  } else {
    console.SayLine("The kept data of version " + kept.version + " was removed (" +
                    SizeText(kept.Bytes()) + ")");
    // The list's entries of files the runs created keep nothing: only the kept files go.
    uint64_t kept_files = 0;
    for (const KeptEntry& f : kept.files) kept_files += f.created ? 0 : 1;
    entry.counts = {{"kept files removed", kept_files}};
  }
  entry.seconds = SecondsSince(started);
  log.Append(entry);
  return *entry.status;
}

// Standard output that could not be written (a full disk, an I/O error) never stops a run or
// fails a stage: the data is what a run is for. It is named once on standard error when the
// program ends, and a status that would say that all went well says it instead. A closed pipe is
// left out: its signal stopped the run, whose status says so already.
int WithOutputChecked(int status, const Installation* inst, Console& console) {
  if (console.FlushOutput()) return status;
  const int error = console.OutputError();
  if (error == EPIPE && IsClosedOutputRequest(StopSignal())) return status;
  console.TellProblem(std::string("cannot write to standard output: ") + std::strerror(error));
  if (status != 0) return status;
  // The option words change nothing: the text that did not reach its reader was their whole
  // result.
  if (inst == nullptr) return 1;
  console.TellProblem("the run went on without its output: the data is at version " +
                      inst->Version());
  return kStatusOutputLost;
}

}  // namespace

int RunUpgrade(FileSystem& fs, const Chain& chain, Console& console, int argc,
               const char* const* argv) {
  if (argc > 0 && argv[0] != nullptr) console.SetProgramName(argv[0]);
  CommandLine line;
  if (const std::optional<int> status = RunOptions(fs, chain, console, argc, argv, &line)) {
    return WithOutputChecked(*status, nullptr, console);
  }
  Installation inst(fs);
  RunLog log(fs, console);
  if (line.Has(Option::kUndo) || line.Has(Option::kForget)) {
    const int status =
        WithOutputChecked(line.Has(Option::kUndo) ? RunUndo(chain, line, inst, console, log)
                                                  : RunForget(chain, inst, console, log),
                          &inst, console);
    log.Close();
    return status;
  }
  RunContext run(console, DefaultPasswordCrypto());
  std::optional<LogEntry> logged;
  const int status =
      WithOutputChecked(RunInstallation(chain, line, inst, run, log, &logged), &inst, console);
  // The status the program ends with, after standard output was flushed.
  if (logged) {
    logged->status = status;
    log.Append(*logged);
  }
  log.Close();
  return status;
}

}  // namespace upgrade
