#include "driver/check.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "convert/users/password_rate.h"
#include "driver/journal.h"
#include "driver/kept.h"
#include "driver/run_log.h"
#include "driver/stage_files.h"
#include "driver/startup.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/platform/process.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// The width of a report that goes to a file, a pipe or a mail.
constexpr size_t kDefaultColumns = 80;
// What the estimate takes for the speed of the disk: new files are written once and flushed,
// at a rate that a common disk keeps up; the hashing, which is measured, is most of a run.
constexpr double kAssumedWriteBytesPerSecond = 100.0 * 1024 * 1024;
// Long enough for a steady rate on every core, short enough to go unnoticed.
constexpr std::chrono::milliseconds kRateSpan{300};

class Check {
 public:
  Check(const Chain& chain, Installation& inst, Console& console)
      : chain_(chain), inst_(inst), console_(console), dry_(inst, console) {}

  int Run(RunLock& lock);

 private:
  JournalUse LookAtJournal();
  void PrintFirst() const;
  // What the journal of a stage would keep, looked at before its conversions: the refusals it
  // adds, and the bytes it copies (none known when the data directory cannot be looked at).
  struct Backup {
    std::vector<std::string> refusals;
    std::optional<uint64_t> copied;
  };
  Backup Backups(const Stage& stage);
  void KeepBackups(const Backup& backup);
  void PutInPlace(const Stage& stage);
  void WritableStart();
  void PasswordWord();
  void Estimate() const;
  bool KeptData(bool run_keeps, bool password_mode);
  void LastRun() const;

  const Chain& chain_;
  Installation& inst_;
  Console& console_;
  DryRun dry_;
  std::vector<std::string> first_;  // what a run would do before its stages
};

// A run restores first what the journal of an unfinished stage kept; from then on the check
// looks at the files as they will be. kRefused when a run would refuse to start (the reason has
// been printed), kInterrupted when a stop came while the journal was looked at.
JournalUse Check::LookAtJournal() {
  Journal journal;
  const JournalUse use = ReadUsableJournal(inst_, chain_, &journal, console_);
  if (use != JournalUse::kFound) return use;
  if (!JournalToRestore(inst_, journal)) {
    first_.push_back("remove " + JournalPath(inst_) + " and its backups, left by " +
                     (journal.undo ? std::string("an undo") : "the stage from " + journal.entry) +
                     ", which completed");
    return use;
  }
  uint64_t kept = 0;
  for (const JournalEntry& file : journal.files) {
    dry_.Restored(file.path, file.backed_up ? file.backup : std::string());
    if (file.backed_up) ++kept;
  }
  first_.push_back("restore the files of the stage from " + journal.entry +
                   ", which an earlier run left unfinished, from " + JournalPath(inst_) + " (" +
                   Count(kept, "kept file", "kept files") + ", " +
                   Count(journal.files.size() - kept, "file", "files") +
                   " that the stage may have created)");
  console_.SayLine("An earlier run stopped during the stage from " + journal.entry +
                   ": a run would first put");
  console_.SayLine("its files back. What follows is what the run finds then.");
  console_.SayLine("");
  return use;
}

void Check::PrintFirst() const {
  if (first_.empty()) return;
  console_.SayLine("Before its stages, a run would:");
  for (const std::string& text : first_) console_.SayLine("  " + text);
}

// The undo journal keeps every file of a stage in the data directory: a second name costs
// nothing, a copy (files written in place, and files on another file system) costs its size
// until the stage ends.
Check::Backup Check::Backups(const Stage& stage) {
  Backup backup;
  const StageFileList list = StageFiles(inst_, stage.conversions, true);
  if (!list.error.empty()) {
    backup.refusals.push_back(list.error + ": a run could not keep the files of this stage");
    return backup;
  }
  if (const std::optional<ForeignDirectory> other = DirectoryOfAnotherInstallation(inst_, list)) {
    backup.refusals.push_back("the " + other->Text() + ": a run would not begin this stage");
  }
  FileSystem& fs = inst_.fs();
  const std::string data_dir = inst_.DataDir();
  SpaceInfo data_fs;
  if (fs.Space(DirectoryName(data_dir), &data_fs) != 0) return backup;
  uint64_t copied = 0;
  for (const StageFile& file : list.files) {
    if (!file.exists) continue;
    bool copy = file.backup == BackupKind::kCopy;
    SpaceInfo info;
    const std::string dir = DirectoryOf(file.path);
    if (!copy && fs.Space(DirectoryName(dir), &info) == 0 && info.volume != data_fs.volume) {
      copy = true;
    }
    if (copy) copied += dry_.SizeOf(file.path);
  }
  backup.copied = copied;
  return backup;
}

// What is kept already (from which version, how large, which files changed since, whether
// --undo would go back) and, before a run, what the run would keep and whether the space for it
// is there. False when it said nothing.
bool Check::KeptData(bool run_keeps, bool password_mode) {
  KeptList kept;
  std::string why;
  const std::string command = console_.ProgramName() + " --undo";
  switch (ReadKept(inst_, &kept, &why)) {
    case KeptRead::kUnusable:
    case KeptRead::kUnreadable:
      console_.SayLine("Kept data: " + why + ".");
      if (run_keeps) {
        dry_.Refuse(why + ": a run would not start; " + console_.ProgramName() +
                    " --no-keep converts without keeping the old data");
      }
      break;
    case KeptRead::kNone:
      // On data that is up to date, nothing to say.
      if (!run_keeps) return false;
      console_.SayLine("Kept data: none yet.");
      break;
    case KeptRead::kOk: {
      console_.SayLine("Kept data: the " + KeptDescription(inst_, kept) + ".");
      const std::string unusable = KeptFilesProblem(inst_, kept);
      const std::vector<std::string> changed = ChangedSinceKept(inst_, kept);
      if (!unusable.empty()) {
        console_.SayLine("'" + command + "' would refuse: " + unusable + ".");
      } else if (!changed.empty()) {
        std::string names;
        for (const std::string& path : changed) names += (names.empty() ? "" : ", ") + Shown(path);
        console_.SayLine("Changed since the runs left them: " + names + "; '" + command +
                         "' would refuse, '" + command +
                         " --force' would go back and lose those changes.");
      } else {
        console_.SayLine("No kept file has changed since: '" + command +
                         "' would go back to version " + kept.version + ".");
      }
      break;
    }
  }
  if (!run_keeps) return true;
  const KeepNeed need = WhatARunKeeps(inst_, chain_, password_mode);
  const std::string dir = DirectoryName(inst_.DataDir());
  console_.SayLine("A run would keep " + Count(need.files, "file", "files") + " not kept yet (" +
                   SizeText(need.bytes) + ") in " + inst_.DataFile(kKeptDir) + ", for '" + command +
                   "'.");
  // The kept files are not freed when the run ends: they count in its free space too.
  dry_.space().Keeps(inst_.DataDir(), need.bytes);
  SpaceInfo space;
  if (need.bytes > 0 && inst_.fs().Space(dir, &space) == 0 && need.bytes > space.available) {
    dry_.Refuse("keeping the old data needs " + SizeText(need.bytes) + " on the file system of " +
                dir + ", which has " + SizeText(space.available) + " free; " +
                console_.ProgramName() + " --no-keep converts without keeping it");
  }
  return true;
}

void Check::KeepBackups(const Backup& backup) {
  for (const std::string& refusal : backup.refusals) dry_.Refuse(refusal);
  if (backup.copied) dry_.space().Writes(inst_.DataDir(), *backup.copied, *backup.copied);
}

// The ".new" files that the driver puts in place after the stage's conversions, followed: the
// stages after this one find them under the old names.
void Check::PutInPlace(const Stage& stage) {
  for (const Conversion* conversion : stage.conversions) {
    if (conversion->put_in_place == nullptr) continue;
    const ReplacedFile file = ThroughNew(inst_, conversion->put_in_place);
    dry_.Renames(file.replacement, file.dat);
  }
}

int RefuseToStart(Console& console, const std::string& why) {
  console.SayLine("");
  console.SayLine("A run would refuse to start: " + why + ".");
  return 1;
}

// The user whose access the check looked at, as the lines about files name them.
std::string RunningUser() {
  const uint32_t uid = RunningUserId();
  const std::optional<std::string> name = UserName(uid);
  return "uid " + std::to_string(uid) + (name ? " (" + *name + ")" : std::string());
}

// Why a run by this user could not open farlon.dat for reading and writing, as a run opens it at
// start (the check itself opens it for reading only), or nothing.
std::optional<std::string> ConfigNotWritable(const Installation& inst) {
  SpaceInfo info;
  const int e = inst.fs().Space(inst.RootFile(kConfigFile), &info);
  if (e == 0 && info.writable) return std::nullopt;
  const int reason = e != 0 ? e : info.read_only ? EROFS : EACCES;
  return std::string("cannot open farlon.dat for reading and writing: ") + std::strerror(reason);
}

// What a run by this user must be able to write before any conversion: the data directory, where
// the undo journal is created.
void Check::WritableStart() {
  FileSystem& fs = inst_.fs();
  SpaceInfo info;
  const std::string data_dir = DirectoryName(inst_.DataDir());
  if (fs.Space(data_dir, &info) != 0 || !info.writable) {
    dry_.NoteUnwritable(data_dir);
    dry_.Refuse(data_dir + " is not writable: a run could not create its undo journal there");
  }
}

// On data that is up to date the PASSWORD word still hashes the passwords that the user file
// holds as text: how many, from the password conversion's own description (whose lines are not
// shown).
void Check::PasswordWord() {
  if (chain_.password == nullptr) return;
  std::string unshown;
  {
    Console quiet(&unshown, console_);
    Console& shown = dry_.UseConsole(quiet);
    chain_.password->check(inst_, dry_);
    dry_.UseConsole(shown);
  }
  const std::string command = "'" + console_.ProgramName() + " PASSWORD'";
  console_.SayLine("");
  if (dry_.hashes == 0) {
    console_.SayLine("No password is held as text: " + command + " would hash none.");
  } else {
    console_.SayLine("Passwords held as text, which " + command +
                     " would hash: " + std::to_string(dry_.hashes) + ".");
  }
  // The word's run rewrites the user file, which it keeps as it finds it unless a run kept it.
  const KeepNeed need = WhatARunKeeps(inst_, chain_, /*password_mode=*/true);
  if (need.files == 0) return;
  console_.SayLine(command + " would keep " + Count(need.files, "file", "files") + " (" +
                   SizeText(need.bytes) + ") in " + inst_.DataFile(kKeptDir) + ", for '" +
                   console_.ProgramName() + " --undo'.");
  const std::string dir = DirectoryName(inst_.DataDir());
  SpaceInfo space;
  if (inst_.fs().Space(dir, &space) == 0 && need.bytes > space.available) {
    console_.SayLine(command + " would refuse to start: keeping the old data needs " +
                     SizeText(need.bytes) + " on the file system of " + dir + ", which has " +
                     SizeText(space.available) + " free; '" + console_.ProgramName() +
                     " --no-keep PASSWORD' converts without keeping it.");
  }
}

// How long a run would take: the passwords to hash at the rate this machine hashes them now,
// and the bytes to write.
void Check::Estimate() const {
  const uint64_t bytes = dry_.space().Written();
  double seconds = static_cast<double>(bytes) / kAssumedWriteBytesPerSecond;
  std::string how = "writing " + SizeText(bytes) + " at about 100 MiB a second";
  if (dry_.hashes > 0) {
    const PasswordRate rate = MeasurePasswordRate(kRateSpan);
    if (rate.per_second <= 0) {
      console_.SayLine(
          "A run's time could not be estimated: the password hashing failed to run here.");
      return;
    }
    seconds += static_cast<double>(dry_.hashes) / rate.per_second;
    how = "hashing " + Count(dry_.hashes, "password", "passwords") + " at " +
          std::to_string(static_cast<uint64_t>(rate.per_second)) +
          " a second (measured just now on " + Count(rate.threads, "core", "cores") + "), and " +
          how;
  }
  const std::string time = seconds < 0.5 ? DurationText(seconds) : "about " + DurationText(seconds);
  console_.SayLine("A run would take " + time + " on this machine: " + how + ".");
}

// The last run as the data directory's log records it, when there is a log.
void Check::LastRun() const {
  const std::vector<std::string> lines = LastRunReport(inst_.fs(), inst_.DataFile(kLogFile));
  for (const std::string& text : lines) console_.SayLine(text);
  if (!lines.empty()) console_.SayLine("");
}

int Check::Run(RunLock& lock) {
  if (const std::optional<std::string> why =
          StartUp(chain_, false, lock, inst_, console_, StartFor::kCheck)) {
    return RefuseToStart(console_, *why);
  }
  // A run opens farlon.dat for writing before it does anything else.
  if (const std::optional<std::string> why = ConfigNotWritable(inst_)) {
    dry_.NoteUnwritable(inst_.RootFile(kConfigFile));
    return RefuseToStart(console_, *why);
  }
  // The check changes nothing: a run started meanwhile may go ahead.
  lock.Release();
  std::string version = inst_.Version();
  // As a run: over paths that name nothing usable, a run that converts nothing looks for no
  // journal.
  const bool looks = IsChainEntry(chain_, version) || PathsUsable(inst_);
  // What the last run did comes before what the next would do; the log is only shown.
  if (looks) LastRun();
  switch (looks ? LookAtJournal() : JournalUse::kNone) {
    case JournalUse::kNone:
    case JournalUse::kFound:
      break;
    case JournalUse::kRefused:
      return RefuseToStart(console_, UnusableJournalReason(inst_));
    case JournalUse::kInterrupted:
      // The status says so: the journal is not what stopped the check.
      return 1;
  }
  if (IsLatest(version)) {
    PrintFirst();
    // What is kept first: the lines of the PASSWORD word end the report.
    if (KeptData(false, false)) console_.SayLine("");
    console_.SayLine("No actions to take, your data files are up to date");
    PasswordWord();
    return 0;
  }
  if (!IsChainEntry(chain_, version)) {
    console_.SayLine(
        "The stored version is none that this program converts from: a run would convert");
    console_.SayLine("nothing and leave every file as it is.");
    console_.SayLine("");
    console_.SayLine("A run would not go through.");
    return 1;
  }
  // What a run does first comes first.
  if (!first_.empty()) {
    PrintFirst();
    console_.SayLine("");
  }
  WritableStart();
  // The data directory names its file system in the report, before any base directory does.
  dry_.space().Writes(inst_.DataDir(), 0, 0);
  console_.SayLine("A run would perform these stages, in this order:");
  for (const Stage& stage : chain_.stages) {
    if (!StartsAt(stage, version)) continue;
    console_.SayLine("");
    console_.SayLine("From " + std::string(stage.entry) + " to " + std::string(stage.next) + ":");
    if (!Available(stage)) {
      dry_.Refuse("this build has no conversion from version " + std::string(stage.entry));
      break;
    }
    const size_t refused_before = dry_.refusals().size();
    // The journal keeps the files as the stage finds them.
    const Backup backup = Backups(stage);
    for (const Conversion* conversion : stage.conversions) {
      console_.SayLine(std::string("  ") + conversion->check_title);
      conversion->check(inst_, dry_);
    }
    KeepBackups(backup);
    PutInPlace(stage);
    dry_.space().EndStage();
    if (dry_.refusals().size() != refused_before) {
      console_.SayLine("  (a run would stop here: the stages after this one would not run)");
      break;
    }
    version = stage.next;
  }

  console_.SayLine("");
  KeptData(true, false);
  console_.SayLine("");
  const std::vector<std::string>& drops = dry_.drops();
  const std::vector<std::string>& refusals = dry_.refusals();
  if (drops.empty() && refusals.empty()) {
    console_.SayLine("Nothing would be dropped, skipped or refused.");
  }
  if (!drops.empty()) {
    console_.SayLine("A run would drop or skip:");
    for (const std::string& text : drops) console_.SayLine("  " + text);
  }
  if (!refusals.empty()) {
    console_.SayLine("A run would fail or refuse:");
    for (const std::string& text : refusals) console_.SayLine("  " + text);
  }
  if (!dry_.unwritable().empty()) {
    console_.SayLine("The running user, " + RunningUser() + ", could not write:");
    for (const std::string& path : dry_.unwritable()) console_.SayLine("  " + path);
  }
  console_.SayLine("");
  console_.SayLine("Passwords a run would hash: " + std::to_string(dry_.hashes) + ".");
  Estimate();
  console_.SayLine("");
  console_.SayLine("Free space:");
  const bool fits = dry_.space().Print(console_);
  console_.SayLine("");
  if (!refusals.empty() || !fits) {
    console_.SayLine("A run would not go through.");
    return 1;
  }
  console_.SayLine(drops.empty()
                       ? "A run would go through."
                       : "A run would go through, dropping or skipping what is listed above.");
  return 0;
}

}  // namespace

int RunCheck(FileSystem& fs, const Chain& chain, Console& console) {
  // The report is read on a terminal or in a mail: its lines fit the terminal it is shown on,
  // and break at spaces, so that a path is never split.
  const size_t columns = OutputColumns();
  WrapLines width(console, columns != 0 ? columns : kDefaultColumns);
  Installation inst(fs);
  RunLock lock(inst.fs());
  return Check(chain, inst, console).Run(lock);
}

}  // namespace upgrade
