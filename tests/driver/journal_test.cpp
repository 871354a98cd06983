// The undo journal and the stage file lists on a small hand-made installation.
#include "driver/journal.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "driver/chain.h"
#include "driver/stage_files.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/file_system_wrapper.h"
#include "support/stop.h"
#include "tests/convert/areas/area_fixture.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/stage_tables.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Concat;
using testing::Exists;
using testing::FaultLoop;
using testing::FaultRun;
using testing::FileBase;
using testing::kBanner;
using testing::kClosing;
using testing::kLatest;
using testing::kRecovered;
using testing::MakeConfig;
using testing::MakeDir;
using testing::MessageBase;
using testing::ReadFile;
using testing::TempDir;
using testing::VersionLines;
using testing::WriteFile;

constexpr BackupKind kLink = BackupKind::kLink;
constexpr BackupKind kCopy = BackupKind::kCopy;

class Journals : public ::testing::Test {
 protected:
  Journals() {
    MakeDir("data");
    MakeDir("msgs");
    WriteFile("data/mbases.dat", Concat({MessageBase("msgs/", "m1"), MessageBase("msgs/", "m2")}));
    WriteFile("data/fbases.dat", FileBase("f1"));
    WriteFile("msgs/m1.jlr", {1, 2, 3});
    WriteFile("msgs/m1.scn", {4});
    WriteFile("data/f1.scn", {5});
    WriteFile("data/users.dat", {6});
    WriteFile("data/theme.dat", {7});
  }

  void Load(const std::string& version) {
    WriteFile("farlon.dat", MakeConfig(version, "data/"));
    int64_t size = 0;
    ASSERT_EQ(LoadHeader(SystemFs(), &header_, &size), LoadResult::kOk);
  }

  // The installation, reached through `fs`.
  Installation Inst(FileSystem& fs = SystemFs()) const { return Installation(fs, header_); }

  // The files of the production stage from `entry`, or of the password run.
  StageFileList FilesOf(const std::string& entry, bool password = false) const {
    return FilesOf(SystemFs(), entry, password);
  }
  StageFileList FilesOf(FileSystem& fs, const std::string& entry, bool password = false) const {
    const Chain& chain = ProductionChain();
    if (password) {
      const Conversion* const conversions[] = {chain.password};
      return StageFiles(Inst(fs), conversions, false);
    }
    for (const Stage& stage : chain.stages) {
      if (stage.entry == entry) return StageFiles(Inst(fs), stage.conversions, true);
    }
    return {};
  }

  std::string StoredVersion() const { return testing::VersionOf(ReadFile("farlon.dat")); }

  int RunChain(const Chain& chain) { return RunChain(SystemFs(), chain); }
  // With `word`, the run of the word PASSWORD.
  int RunChain(FileSystem& fs, const Chain& chain, bool word = false) {
    out_.clear();
    Console console(&out_, errors_);
    const char* argv[] = {"upgrade", "PASSWORD"};
    return RunUpgrade(fs, chain, console, word ? 2 : 1, argv);
  }

  // Standard error of the runs collected in `errors` while the object lives.
  class ErrorsInto {
   public:
    ErrorsInto(Journals* test, std::string& errors) : test_(test) { test_->errors_ = &errors; }
    ~ErrorsInto() { test_->errors_ = nullptr; }
    ErrorsInto(const ErrorsInto&) = delete;
    ErrorsInto& operator=(const ErrorsInto&) = delete;

   private:
    Journals* test_;
  };

  TempDir dir_;
  ConfigHeader header_;
  std::string out_;
  std::string* errors_ = nullptr;  // standard error of the runs, when not the process's own
  Console console_;                // the process's streams, for a restore on its own
};

struct Listed {
  std::string path;
  bool exists;
  BackupKind backup;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> Flatten(const StageFileList& list) {
  std::vector<Listed> out;
  for (const StageFile& f : list.files) out.push_back({f.path, f.exists, f.backup});
  return out;
}

TEST_F(Journals, EachStageListsTheFilesItMayTouch) {
  Load("1.10 A11");
  struct Case {
    const char* entry;
    bool password;
    std::vector<Listed> files;
  };
  const Case cases[] = {
      {"1.10 A11",
       false,
       {{"msgs/m1.jlr", true, kCopy},
        {"msgs/lastread.tmp", false, kLink},
        {"msgs/m2.jlr", false, kCopy},
        {"data/groups_g.dat", false, kLink},
        {"data/groups_f.dat", false, kLink},
        {"data/newgroups.temp", false, kLink},
        {"data/f1.dfx", false, kLink},
        {"farlon.dat", true, kCopy},
        {"farlon.tmp", false, kLink}}},
      {"1.12 A3",
       false,
       {{"data/theme.dat", true, kLink},
        {"data/theme.new", false, kLink},
        {"farlon.dat", true, kCopy},
        {"farlon.tmp", false, kLink}}},
      {"1.12 A19",
       false,
       {{"msgs/m1.scn", true, kLink},
        {"msgs/m1.newscn", false, kLink},
        {"msgs/m2.scn", false, kLink},
        {"msgs/m2.newscn", false, kLink},
        {"data/f1.scn", true, kLink},
        {"data/f1.newscn", false, kLink},
        {"farlon.dat", true, kCopy},
        {"farlon.tmp", false, kLink}}},
      {"1.12 A37",
       false,
       {{"farlon.dat", true, kLink},
        {"farlon.tmp", false, kLink},
        {"data/users.dat", true, kLink},
        {"data/users.new", false, kLink},
        {"data/fbases.dat", true, kLink},
        {"data/fbases.new", false, kLink},
        {"data/mbases.dat", true, kLink},
        {"data/mbases.new", false, kLink},
        {"data/servers.dat", false, kLink},
        {"data/servers.new", false, kLink},
        {"data/event.dat", false, kLink},
        {"data/event.new", false, kLink}}},
      {"1.12 A39",
       false,
       {{"data/users.dat", true, kLink},
        {"data/users.new", false, kLink},
        {"farlon.dat", true, kLink},
        {"farlon.tmp", false, kLink}}},
      {kLatest, true, {{"data/users.dat", true, kLink}, {"data/users.new", false, kLink}}},
      {kLatest, false, {}},
  };
  std::vector<testing::StageRow> stages;
  for (const Case& c : cases) {
    if (!c.password && c.entry != std::string(kLatest)) stages.push_back({c.entry, ""});
  }
  testing::ExpectEveryStage(
      "The stages' file lists (EachStageListsTheFilesItMayTouch in tests/driver/journal_test.cpp)",
      stages);
  for (const Case& c : cases) {
    const StageFileList list = FilesOf(c.entry, c.password);
    EXPECT_EQ(list.error, "") << c.entry;
    EXPECT_EQ(Flatten(list), c.files) << c.entry;
  }
  // A base file that cannot be read leaves the list unknown.
  FaultFileSystem faults;
  faults.FailPath("mbases.dat", EIO, Mask(FsOp::kRead));
  EXPECT_EQ(FilesOf(faults, "1.12 A19").error, "UNABLE TO READ MBASES.DAT");
}

// A temporary file left by an earlier run is kept by a second name: the stage removes it before
// it creates its own, and the restore puts the old one back.
TEST_F(Journals, ALeftoverTemporaryFileIsPutBack) {
  Load("1.12 A3");
  WriteFile("data/theme.new", {5, 5});
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.12 A3", FilesOf("1.12 A3").files, &journal).ok());
  ASSERT_EQ(std::remove("data/theme.new"), 0);
  WriteFile("data/theme.new", {6});
  ASSERT_TRUE(RollBack(Inst(), journal, console_));
  EXPECT_EQ(ReadFile("data/theme.new"), (ByteVec{5, 5}));
  EXPECT_EQ(ReadFile("data/theme.dat"), ByteVec{7});
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
  EXPECT_FALSE(Exists("data/upgrade.undo.2"));
}

// A base directory removed while the stage ran: its file cannot be put back, the rest of the
// restore goes through, and no backup is left for a journal that is gone.
TEST_F(Journals, ARollBackCompletesWhenABaseDirectoryWentAwayDuringTheStage) {
  Load("1.10 A11");
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.10 A11", FilesOf("1.10 A11").files, &journal).ok());
  ASSERT_EQ(journal.files[0].path, "msgs/m1.jlr");
  ASSERT_TRUE(journal.files[0].backed_up);
  WriteFile("data/groups_g.dat", {8});
  std::filesystem::remove_all("msgs");
  std::string errors;
  {
    Console console(nullptr, &errors);
    EXPECT_TRUE(RollBack(Inst(), journal, console));
  }
  EXPECT_EQ(errors,
            "upgrade: the directory of msgs/m1.jlr no longer exists: its old content was not put "
            "back\n");
  for (const char* gone : {"data/groups_g.dat", "data/upgrade.undo.1", "data/upgrade.jnl"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(ReadFile("data/theme.dat"), ByteVec{7});
}

// A file replaced by a rename is kept as a second name of its data; one written in place, as a
// copy with its permission bits. Rolling back puts both back and removes what did not exist.
TEST_F(Journals, RollBackPutsEveryFileBack) {
  Load("1.10 A11");
  chmod("msgs/m1.jlr", 0640);
  const StageFileList list = FilesOf("1.10 A11");
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.10 A11", list.files, &journal).ok());
  // The first file of the list, m1.jlr, is copied; the second did not exist.
  ASSERT_EQ(journal.files.size(), list.files.size());
  EXPECT_EQ(journal.files[0].backup, "data/upgrade.undo.1");
  EXPECT_TRUE(journal.files[0].backed_up);
  EXPECT_FALSE(journal.files[1].backed_up);
  struct stat jlr = {};
  struct stat backup = {};
  ASSERT_EQ(stat("msgs/m1.jlr", &jlr), 0);
  ASSERT_EQ(stat("data/upgrade.undo.1", &backup), 0);
  EXPECT_NE(jlr.st_ino, backup.st_ino);
  EXPECT_EQ(backup.st_mode & 07777, 0640u);
  EXPECT_TRUE(Exists("data/upgrade.jnl"));
  Journal read;
  ASSERT_EQ(ReadJournal(Inst(), &read), JournalRead::kOk);
  EXPECT_EQ(read.entry, "1.10 A11");
  ASSERT_EQ(read.files.size(), journal.files.size());
  for (size_t i = 0; i < read.files.size(); ++i) {
    EXPECT_EQ(read.files[i].path, journal.files[i].path);
    EXPECT_EQ(read.files[i].backed_up, journal.files[i].backed_up);
    EXPECT_EQ(read.files[i].backup, journal.files[i].backup);
  }

  // The stage writes into one file, creates others.
  WriteFile("msgs/m1.jlr", {9, 9, 9});
  WriteFile("data/groups_g.dat", {8});
  WriteFile("data/f1.dfx", {7});
  ASSERT_TRUE(RollBack(Inst(), journal, console_));
  EXPECT_EQ(ReadFile("msgs/m1.jlr"), (ByteVec{1, 2, 3}));
  ASSERT_EQ(stat("msgs/m1.jlr", &jlr), 0);
  EXPECT_EQ(jlr.st_mode & 07777, 0640u);
  for (const char* gone : {"data/groups_g.dat", "data/f1.dfx", "data/upgrade.undo.1",
                           "data/upgrade.undo.7", "data/upgrade.jnl"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists("farlon.dat"));
}

// A restore that fails at any operation leaves the journal; the next restore finishes the job.
TEST_F(Journals, ARestoreCutShortIsDoneAgain) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  Journal journal;
  bool first = false;
  const uint64_t fired = FaultLoop(
      {.limit = 100},
      [&] {
        journal = Journal();
        ASSERT_TRUE(BeginJournal(Inst(), "1.12 A3", FilesOf("1.12 A3").files, &journal).ok());
        // The stage replaced theme.dat through theme.new.
        WriteFile("data/theme.new", {1});
        ASSERT_EQ(std::rename("data/theme.new", "data/theme.dat"), 0);
        WriteFile("data/theme.new", {2});
      },
      [&](FaultFileSystem& faults) { first = RollBack(Inst(faults), journal, console_); },
      [&](const FaultRun& run) {
        // A failure after the journal is gone (its directory flush) leaves nothing to do.
        if (!first && Exists("data/upgrade.jnl")) {
          Journal again;
          ASSERT_EQ(ReadJournal(Inst(), &again), JournalRead::kOk);
          EXPECT_TRUE(RollBack(Inst(), again, console_)) << run.n;
        }
        EXPECT_EQ(ReadFile("data/theme.dat"), theme) << run.n;
        EXPECT_FALSE(Exists("data/theme.new")) << run.n;
        EXPECT_FALSE(Exists("data/upgrade.undo.1")) << run.n;
        EXPECT_FALSE(Exists("data/upgrade.jnl")) << run.n;
      });
  EXPECT_GT(fired, 0u);
}

// A backup on another file system than its file cannot be renamed back: it is copied beside the
// file and renamed over it.
TEST_F(Journals, ABackupFromAnotherFileSystemIsCopiedBack) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  Journal journal;
  {
    FaultFileSystem faults;
    faults.FailNth(1, EXDEV, true, Mask(FsOp::kLink));
    ASSERT_TRUE(
        BeginJournal(Inst(faults), "1.12 A3", FilesOf(faults, "1.12 A3").files, &journal).ok());
  }
  WriteFile("data/theme.dat", {1});
  FaultFileSystem faults;
  faults.FailPath("upgrade.undo.1", EXDEV, Mask(FsOp::kRename));
  ASSERT_TRUE(RollBack(Inst(faults), journal, console_));
  EXPECT_EQ(ReadFile("data/theme.dat"), theme);
  EXPECT_FALSE(Exists("data/theme.dat.undo"));
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
}

bool Succeed(const Installation&, RunContext&) {
  return true;
}
void ThemeFiles(FileList& list) {
  list.ReplacedThroughNew("theme");
}
void NoCheck(const Installation&, DryRun&) {}
constexpr Conversion kNoopTheme{"", "", ThemeFiles, NoCheck, Succeed};
constexpr const Conversion* kNoop[] = {&kNoopTheme};
constexpr Stage kThemeStage[] = {{"1.12 A3", "1.12 A19", kNoop, OnFailure::kEndRun}};
constexpr Chain kThemeChain{kThemeStage, nullptr};

// A stand-in for the word's conversion: it leaves users.new for the driver to put in place.
bool WriteUsers(const Installation&, RunContext&) {
  WriteFile("data/users.new", {9});
  return true;
}
constexpr Conversion kFakePasswords{"", "", nullptr, NoCheck, WriteUsers, "users"};
constexpr Chain kPasswordChain{{}, &kFakePasswords};

TEST_F(Journals, AtStartAnUnfinishedStageIsRestoredAndRunAgain) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.12 A3", FilesOf("1.12 A3").files, &journal).ok());
  WriteFile("data/theme.new", {1});
  ASSERT_EQ(std::rename("data/theme.new", "data/theme.dat"), 0);

  EXPECT_EQ(RunChain(kThemeChain), 0);
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") + kRecovered + kClosing);
  EXPECT_EQ(ReadFile("data/theme.dat"), theme);
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
  EXPECT_EQ(StoredVersion(), "1.12 A19");
}

TEST_F(Journals, AtStartTheJournalOfACommittedStageIsOnlyRemoved) {
  Load("1.12 A3");
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.12 A3", FilesOf("1.12 A3").files, &journal).ok());
  WriteFile("data/theme.new", {1});
  ASSERT_EQ(std::rename("data/theme.new", "data/theme.dat"), 0);
  // The version was recorded, then the run ended before the journal was removed.
  WriteFile("farlon.dat", MakeConfig("1.12 A19", "data/"));

  EXPECT_EQ(RunChain(kThemeChain), 0);
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A19") + kClosing);
  EXPECT_EQ(ReadFile("data/theme.dat"), ByteVec{1});
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
}

TEST_F(Journals, ADamagedJournalStopsTheRun) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  for (const char* text : {"", "upgrade undo journal 1\nentry 7:1.12 A3\nB 9:data/x\n",
                           "upgrade undo journal 1\nentry 7:1.12 A3\nend 1\n"}) {
    WriteFile("data/upgrade.jnl", ByteVec(text, text + std::string(text).size()));
    EXPECT_EQ(RunChain(kThemeChain), 1) << text;
    EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") + "DAMAGED UNDO JOURNAL data/upgrade.jnl: " +
                        "restore the data files from a backup\n");
    EXPECT_EQ(ReadFile("data/theme.dat"), theme);
    EXPECT_TRUE(Exists("data/upgrade.jnl"));
  }
}

// A backup that cannot be removed after the commit is named with the reason; the next run, which
// finds the committed journal, removes both, and a backup that no journal lists goes too.
// The journal goes before the backups: a backup that cannot be removed is listed by no journal
// (one left would have the next run put it back), and the next run removes it.
TEST_F(Journals, WhatACommitLeavesIsNamedAndTheNextRunRemovesIt) {
  Load("1.12 A3");
  {
    FaultFileSystem faults;
    faults.FailPath("upgrade.undo.1", EIO, Mask(FsOp::kUnlink));
    std::string errors;
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(faults, kThemeChain), 0);
    EXPECT_EQ(
        testing::WithoutSummary(errors),
        "upgrade: UNABLE TO REMOVE data/upgrade.undo.1: Input/output error (the next run removes "
        "it)\n");
  }
  EXPECT_EQ(StoredVersion(), "1.12 A19");
  ASSERT_TRUE(Exists("data/upgrade.undo.1"));
  ASSERT_FALSE(Exists("data/upgrade.jnl"));
  WriteFile("data/upgrade.undo.7", {1});
  WriteFile("data/upgrade.undo.x", {2});
  std::string errors;
  {
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(kThemeChain), 0);
  }
  EXPECT_EQ(errors, "");
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A19") + kClosing);
  for (const char* gone : {"data/upgrade.undo.1", "data/upgrade.undo.7", "data/upgrade.jnl"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  // Not a name the program gives a backup.
  EXPECT_TRUE(Exists("data/upgrade.undo.x"));
}

// Holds every removal of a name ending in ".0N" (a backup handed over for removal) until let go,
// and fails the one of `failing`; it takes calls from several threads, as the system does.
class HeldRemovals : public FileSystemWrapper {
 public:
  explicit HeldRemovals(std::string failing)
      : FileSystemWrapper(SystemFs()), failing_(std::move(failing)) {}

  bool ConcurrentCalls() const override { return true; }
  int Unlink(const std::string& path) override {
    if (path.find("upgrade.undo.0") != std::string::npos) {
      go_.wait(false);
      if (path.ends_with(failing_)) return EIO;
    }
    return FileSystemWrapper::Unlink(path);
  }
  void LetGo() {
    go_ = true;
    go_.notify_all();
  }

 private:
  const std::string failing_;
  std::atomic<bool> go_{false};
};

// On a file system that takes calls from several threads, the backups of a committed stage are
// removed while the run goes on, under names no journal gives a backup: the next stage's backups
// take their old names meanwhile. One that cannot be removed is named by its name in the journal
// when the removal is waited for, and the next run removes it.
TEST_F(Journals, BackupsOfACommittedStageAreRemovedWhileTheRunGoesOn) {
  Load("1.12 A3");
  WriteFile("data/theme.dat", {7, 7});
  HeldRemovals fs("upgrade.undo.01");
  std::string errors;
  {
    Console console(nullptr, &errors);
    BackupRemoval removal;
    Journal first;
    ASSERT_TRUE(BeginJournal(Inst(fs), "1.12 A3", FilesOf("1.12 A3").files, &first).ok());
    ASSERT_TRUE(Exists("data/upgrade.undo.1"));
    ASSERT_TRUE(EndJournal(Inst(fs), first, /*version_recorded=*/true, console, &removal).ok());
    // Handed over, and not yet removed.
    EXPECT_FALSE(Exists("data/upgrade.undo.1"));
    EXPECT_EQ(ReadFile("data/upgrade.undo.01"), (ByteVec{7, 7}));
    WriteFile("data/theme.dat", {8});
    Journal second;
    ASSERT_TRUE(BeginJournal(Inst(fs), "1.12 A3", FilesOf("1.12 A3").files, &second).ok());
    EXPECT_EQ(ReadFile("data/upgrade.undo.1"), ByteVec{8});
    EXPECT_EQ(errors, "");
    fs.LetGo();
    removal.Finish();
    EXPECT_EQ(errors,
              "upgrade: UNABLE TO REMOVE data/upgrade.undo.1: Input/output error (the next run "
              "removes it)\n");
    EXPECT_TRUE(Exists("data/upgrade.undo.01"));
    EXPECT_EQ(ReadFile("data/upgrade.undo.1"), ByteVec{8});
    ASSERT_TRUE(EndJournal(Inst(), second, /*version_recorded=*/true, console).ok());
  }
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
  WriteFile("farlon.dat", MakeConfig("1.12 A19", "data/"));
  EXPECT_EQ(RunChain(kThemeChain), 0);
  EXPECT_FALSE(Exists("data/upgrade.undo.01"));
}

// The word's run records no version: the removal of its journal is its commit. While the journal
// stays, the next run would put the old user file back, so a run whose journal cannot be
// removed puts it back itself and says so, rather than ending as done.
TEST_F(Journals, AWordRunWhoseJournalCannotBeRemovedIsPutBack) {
  Load(kLatest);
  {
    FaultFileSystem faults;
    faults.FailPath("upgrade.jnl", EIO, Mask(FsOp::kUnlink));
    std::string errors;
    ErrorsInto capture(this, errors);
    // Status 1 here: the restore cannot remove the journal either, and the next run ends it.
    EXPECT_EQ(RunChain(faults, kPasswordChain, true), 1) << out_;
    EXPECT_NE(out_.find("UNABLE TO REMOVE data/upgrade.jnl"), std::string::npos) << out_;
  }
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{6});
  EXPECT_FALSE(Exists("data/users.new"));
  // Whatever is left, the next run leaves the user file as it was before the word's run.
  EXPECT_EQ(RunChain(kPasswordChain), 0);
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{6});
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));

  EXPECT_EQ(RunChain(SystemFs(), kPasswordChain, true), 0) << out_;
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{9});
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
}

// A journal that cannot be removed after the version was recorded keeps its backups: the next
// run finds the stage committed and removes both, putting nothing back.
TEST_F(Journals, AJournalLeftByACommittedStageIsRemovedWithItsBackups) {
  Load("1.12 A3");
  {
    FaultFileSystem faults;
    faults.FailPath("upgrade.jnl", EIO, Mask(FsOp::kUnlink));
    std::string errors;
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(faults, kThemeChain), 0);
    EXPECT_EQ(testing::WithoutSummary(errors),
              "upgrade: UNABLE TO REMOVE data/upgrade.jnl: Input/output error (the next run "
              "removes it)\n");
  }
  EXPECT_EQ(StoredVersion(), "1.12 A19");
  const ByteVec theme = ReadFile("data/theme.dat");
  ASSERT_TRUE(Exists("data/upgrade.jnl"));
  ASSERT_TRUE(Exists("data/upgrade.undo.1"));
  EXPECT_EQ(RunChain(kThemeChain), 0);
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A19") + kClosing);
  EXPECT_EQ(ReadFile("data/theme.dat"), theme);
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
}

// A journal whose directory could not be flushed is no journal: it is removed with the backups,
// and the stage does not begin.
TEST_F(Journals, AJournalThatIsNotOnDiskIsRemovedAndTheStageFails) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  FaultFileSystem faults;
  faults.FailPath("data/", EIO, Mask(FsOp::kSyncDir));
  std::string errors;
  {
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(faults, kThemeChain), 3);
  }
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") + "UNABLE TO WRITE data/upgrade.jnl\n");
  EXPECT_EQ(errors,
            "upgrade: stopped at data version 1.12 A3: data/upgrade.jnl: Input/output error; fix "
            "this and run upgrade again\n");
  EXPECT_EQ(faults.count(FsOp::kSyncDir), 1u);
  EXPECT_EQ(ReadFile("data/theme.dat"), theme);
  EXPECT_EQ(StoredVersion(), "1.12 A3");
  for (const char* gone : {"data/upgrade.jnl", "data/upgrade.jnl.tmp", "data/upgrade.undo.1"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
}

// A double that asks the run to stop (as SIGTERM would) when a path ending in `name` is first
// opened.
class StopAtOpen final : public FileSystemWrapper {
 public:
  explicit StopAtOpen(std::string name) : FileSystemWrapper(SystemFs()), name_(std::move(name)) {}
  ~StopAtOpen() override { RequestStop(0); }

  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    if (!stopped_ && path.find(name_) != std::string::npos) {
      stopped_ = true;
      RequestStop(SIGTERM);
    }
    return FileSystemWrapper::Open(path, intent, fd);
  }
  bool stopped() const { return stopped_; }

 private:
  std::string name_;
  bool stopped_ = false;
};

// A stop while a run looks at the journal a killed run left (reading the base files that tell
// which directories are the installation's, or a copy that must be what was kept), or while a
// stage reads its base files for its list, is the interrupt it is: status 143 and the
// interrupt's line, the journal left as it was and nothing changed; never "unusable", never the
// scan stage's advice.
TEST_F(Journals, AStopWhileAJournalOrAListIsReadIsAnInterrupt) {
  struct Case {
    const char* name;
    const char* version;
    bool journal;         // a killed run left the journal of the stage from `version`
    const char* stop_at;  // the open that the stop comes at
  };
  const Case cases[] = {
      {"the journal's base files", "1.10 A11", true, "mbases.dat"},
      {"the journal's copies", "1.10 A11", true, "upgrade.undo."},
      {"the first stage's list", "1.10 A11", false, "mbases.dat"},
      {"the scan stage's list", "1.12 A19", false, "mbases.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.version);
    if (c.journal) {
      Journal journal;
      ASSERT_TRUE(BeginJournal(Inst(), c.version, FilesOf(c.version).files, &journal).ok());
    }
    // The interrupted stage and run are logged, as an earlier run's would be.
    testing::MakeLog("data/upgrade.log");
    const testing::TreeSnapshot before = testing::SnapshotTree(dir_.path());
    StopAtOpen stop(c.stop_at);
    std::string errors;
    {
      ErrorsInto capture(this, errors);
      EXPECT_EQ(RunChain(stop, ProductionChain()), 128 + SIGTERM) << out_;
    }
    EXPECT_TRUE(stop.stopped());
    EXPECT_TRUE(out_.ends_with("The run was interrupted\n")) << out_;
    for (const char* never : {"UNUSABLE", "DAMAGED", "You may need to delete", "Complete!"}) {
      EXPECT_EQ(out_.find(never), std::string::npos) << out_;
    }
    EXPECT_NE(errors.find("interrupted by signal 15"), std::string::npos) << errors;
    EXPECT_TRUE(testing::SnapshotTree(dir_.path()) == before) << "the run changed the tree";
    EXPECT_EQ(StoredVersion(), c.version);
    RequestStop(0);
    // The next run restores the journal's files (or has none to restore) and goes on.
    RunChain(ProductionChain());
    EXPECT_EQ(out_.find(kRecovered) != std::string::npos, c.journal) << out_;
    EXPECT_EQ(out_.find("interrupted"), std::string::npos) << out_;
    EXPECT_FALSE(Exists("data/upgrade.jnl"));
  }
}

// A password run killed while it wrote its journal leaves the journal's temporary file: every
// later run removes it, one on up-to-date data too.
TEST_F(Journals, ALeftoverJournalTemporaryIsRemovedByEveryRun) {
  for (const char* version : {testing::kLatest, "1.12 A3"}) {
    SCOPED_TRACE(version);
    Load(version);
    WriteFile("data/upgrade.jnl.tmp", {});
    EXPECT_EQ(RunChain(kThemeChain), 0) << out_;
    EXPECT_FALSE(Exists("data/upgrade.jnl.tmp"));
  }
}

// A file of 2 GiB or more is refused before the journal copies anything: no backup is made, and
// the stage fails naming the file.
TEST_F(Journals, AFileOf2GiBIsRefusedBeforeAnythingIsKept) {
  Load("1.10 A11");
  ASSERT_EQ(truncate("msgs/m1.jlr", int64_t{1} << 31), 0);
  FaultFileSystem faults;
  std::string errors;
  {
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(faults, ProductionChain()), 3) << out_;
  }
  EXPECT_NE(out_.find("UNABLE TO BACK UP msgs/m1.jlr\n"), std::string::npos) << out_;
  EXPECT_NE(errors.find("msgs/m1.jlr: 2 GiB or more"), std::string::npos) << errors;
  EXPECT_EQ(faults.count(FsOp::kWrite), 0u);
  EXPECT_EQ(faults.count(FsOp::kLink), 0u);
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
  EXPECT_EQ(StoredVersion(), "1.10 A11");
}

// The flush that puts the journal's removal on disk fails after the stage recorded its version:
// the backups go all the same (a journal that comes back is only removed), so that no second
// name of an old file stays behind.
TEST_F(Journals, BackupsGoWhenOnlyTheFlushAfterTheCommitFailed) {
  Load("1.12 A3");
  uint64_t flushes = 0;
  {
    FaultFileSystem counting;
    EXPECT_EQ(RunChain(counting, kThemeChain), 0);
    flushes = counting.count(FsOp::kSyncDir);
  }
  ASSERT_GT(flushes, 0u);
  Load("1.12 A3");
  FaultFileSystem faults;
  faults.FailNth(flushes, EIO, false, Mask(FsOp::kSyncDir));
  std::string errors;
  {
    ErrorsInto capture(this, errors);
    EXPECT_EQ(RunChain(faults, kThemeChain), 0) << out_;
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_NE(errors.find("UNABLE TO FLUSH"), std::string::npos) << errors;
  EXPECT_EQ(StoredVersion(), "1.12 A19");
  EXPECT_FALSE(Exists("data/upgrade.undo.1"));
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
}

// farlon.dat put back by a restore is read again and checked as at the start: a header whose
// DataPath lacks its separator refuses the run after the restore, and nothing is converted.
TEST_F(Journals, AfterARestoreTheHeaderIsReadAndCheckedAgain) {
  Load("1.12 A3");
  const ByteVec theme = ReadFile("data/theme.dat");
  WriteFile("farlon.dat", MakeConfig("1.12 A3", "data"));
  Journal journal;
  ASSERT_TRUE(BeginJournal(Inst(), "1.12 A3", FilesOf("1.12 A3").files, &journal).ok());
  // The stage rewrote the header (its data path among it) and replaced the theme file.
  WriteFile("farlon.dat", MakeConfig("1.12 A3", "data/"));
  WriteFile("data/theme.new", {1});
  ASSERT_EQ(std::rename("data/theme.new", "data/theme.dat"), 0);

  EXPECT_EQ(RunChain(kThemeChain), 1);
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") + kRecovered +
                      "DataPath data in FARLON.DAT is missing its trailing separator: write it "
                      "as data/\n");
  EXPECT_EQ(ReadFile("farlon.dat"), MakeConfig("1.12 A3", "data"));
  EXPECT_EQ(ReadFile("data/theme.dat"), theme);
  EXPECT_FALSE(Exists("data/upgrade.jnl"));
}

// A journal of the program's earlier format, left by a run killed after its stage recorded the
// version, is removed with its backups; one of a stage left unfinished is refused, since nothing
// in it tells its backups from files put in their place.
TEST_F(Journals, AJournalOfTheEarlierFormatIsRemovedOrRefused) {
  const std::string earlier =
      "upgrade undo journal 1\nentry 7:1.12 A3\nB 14:data/theme.dat\nN 14:data/theme.new\nend 2\n";
  struct Case {
    const char* stored;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"1.12 A19", 0, ""},
      {"1.12 A3", 1,
       "UNUSABLE UNDO JOURNAL data/upgrade.jnl: it was written by an earlier version of upgrade, "
       "which recorded nothing to verify its backups by: nothing is restored from it; restore "
       "the data files from a backup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Load(c.stored);
    const ByteVec theme = ReadFile("data/theme.dat");
    WriteFile("data/upgrade.jnl", ByteVec(earlier.begin(), earlier.end()));
    WriteFile("data/upgrade.undo.1", {8});
    WriteFile("data/theme.new", {9});
    EXPECT_EQ(RunChain(kThemeChain), c.status);
    EXPECT_EQ(out_.find(kRecovered), std::string::npos) << out_;
    EXPECT_EQ(ReadFile("data/theme.dat"), theme);
    if (c.status == 0) {
      EXPECT_FALSE(Exists("data/upgrade.jnl"));
      EXPECT_FALSE(Exists("data/upgrade.undo.1"));
    } else {
      EXPECT_EQ(out_, kBanner + VersionLines(c.stored) + c.line);
      EXPECT_TRUE(Exists("data/upgrade.jnl"));
      EXPECT_EQ(ReadFile("data/upgrade.undo.1"), ByteVec{8});
      EXPECT_EQ(ReadFile("data/theme.new"), ByteVec{9});
    }
    std::filesystem::remove("data/upgrade.jnl");
    std::filesystem::remove("data/upgrade.undo.1");
    std::filesystem::remove("data/theme.new");
  }
}

TEST_F(Journals, ALockHeldElsewhereRefusesTheRun) {
  Load("1.12 A3");
  const ByteVec config = ReadFile("farlon.dat");
  struct Case {
    int error;
    std::string line;
  };
  const Case cases[] = {
      {EWOULDBLOCK, "Another upgrade is running in this directory: wait until it has ended\n"},
      {ENOLCK, "Unable to lock this directory: No locks available\n"},
  };
  for (const Case& c : cases) {
    FaultFileSystem faults;
    faults.FailNth(1, c.error, false, Mask(FsOp::kLockDir));
    EXPECT_EQ(RunChain(faults, kThemeChain), 1);
    EXPECT_EQ(out_, kBanner + c.line);
    EXPECT_EQ(faults.count(), 1u);
  }
  EXPECT_EQ(ReadFile("farlon.dat"), config);
}

}  // namespace
}  // namespace upgrade
