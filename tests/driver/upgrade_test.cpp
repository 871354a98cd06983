// The walk of the version chain, with stand-in conversions that log their calls.
#include "driver/upgrade.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/stage_tables.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::FaultLoop;
using testing::FaultRun;
using testing::kBanner;
using testing::kClosing;
using testing::kLatest;
using testing::kRestored;
using testing::MakeConfig;
using testing::ReadFile;
using testing::TempDir;
using testing::VersionLines;
using testing::WriteFile;

std::vector<std::string> g_calls;
std::string g_failing;  // the routine that returns false

template <const char* kName>
bool Logged(const Installation&, RunContext&) {
  g_calls.push_back(kName);
  return g_failing != kName;
}

void NoCheck(const Installation&, DryRun&) {}

// The files the stand-ins declare beside the data file they leave for the driver to put in
// place, as the tests below need them: the driver backs them up and looks at them.
void GroupFile(FileList& list) {
  list.Replaced(list.installation().DataFile("groups_g.dat"));
}
void ConfigFile(FileList& list) {
  list.Replaced("farlon.dat");
  list.Temporary("farlon.tmp");
}

// A stand-in; with `kFile` it leaves `kFile`.new for the driver to put in place, and declares
// no file of its own: the driver backs that one up all the same.
template <const char* kName, const char* kFile = nullptr>
constexpr Conversion Fake(void (*files)(FileList&) = nullptr) {
  return {kName, kName, files, NoCheck, Logged<kName>, kFile};
}

constexpr char kLastread[] = "lastread";
constexpr char kGroups[] = "groups";
constexpr char kIndex[] = "index";
constexpr char kTheme[] = "theme";
constexpr char kScan[] = "scan";
constexpr char kCfg[] = "cfg";
constexpr char kUsers[] = "users";
constexpr char kFBases[] = "fbases";
constexpr char kMBases[] = "mbases";
constexpr char kServers[] = "servers";
constexpr char kEvents[] = "events";
constexpr char kEventFile[] = "event";
constexpr char kPasswords[] = "passwords";
constexpr char kCfgAgain[] = "cfg2";

constexpr Conversion kFakeLastread = Fake<kLastread>();
constexpr Conversion kFakeGroups = Fake<kGroups>(GroupFile);
constexpr Conversion kFakeIndex = Fake<kIndex>();
constexpr Conversion kFakeTheme = Fake<kTheme>();
constexpr Conversion kFakeScan = Fake<kScan>();
constexpr Conversion kFakeCfg = Fake<kCfg>(ConfigFile);
constexpr Conversion kFakeUsers = Fake<kUsers, kUsers>();
constexpr Conversion kFakeFBases = Fake<kFBases, kFBases>();
constexpr Conversion kFakeMBases = Fake<kMBases, kMBases>();
constexpr Conversion kFakeServers = Fake<kServers, kServers>();
constexpr Conversion kFakeEvents = Fake<kEvents, kEventFile>();
constexpr Conversion kFakePasswords = Fake<kPasswords, kUsers>();
constexpr Conversion kFakeCfgAgain = Fake<kCfgAgain>(ConfigFile);

constexpr const Conversion* kS1[] = {&kFakeLastread, &kFakeGroups, &kFakeIndex};
constexpr const Conversion* kS2[] = {&kFakeTheme};
constexpr const Conversion* kS3[] = {&kFakeScan};
constexpr const Conversion* kS4[] = {&kFakeCfg,    &kFakeUsers,   &kFakeFBases,
                                     &kFakeMBases, &kFakeServers, &kFakeEvents};
constexpr const Conversion* kS5[] = {&kFakePasswords, &kFakeCfgAgain};
constexpr const Conversion* kMissing[] = {&kFakeTheme, nullptr};

// A chain of stand-in conversions over the documented stages: what the driver does follows from
// the table it is given, and the expectations below are written out from the documented chain.
constexpr Stage kStages[] = {
    {"1.10 A11", "1.12 A3", kS1, OnFailure::kStop},
    {"1.12 A3", "1.12 A19", kS2, OnFailure::kEndRun},
    {"1.12 A19", "1.12 A37", kS3, OnFailure::kScanReport},
    {"1.12 A37", "1.12 A39", kS4, OnFailure::kStop},
    {"1.12 A39", "1.12 A40", kS5, OnFailure::kStop},
};
constexpr Chain kFullChain{kStages, &kFakePasswords};

TEST(StageTables, TheStandInChainHasEveryStage) {
  std::vector<testing::StageRow> rows;
  for (const Stage& stage : kStages)
    rows.push_back({std::string(stage.entry), std::string(stage.next)});
  testing::ExpectEveryStage(
      "The driver's stand-in chain (kStages in tests/driver/upgrade_test.cpp)", rows);
}

constexpr Stage kStagesWithGap[] = {
    {"1.10 A11", "1.12 A3", kS1, OnFailure::kStop},
    {"1.12 A3", "1.12 A19", kMissing, OnFailure::kStop},
    {"1.12 A19", "1.12 A37", kS3, OnFailure::kScanReport},
};
constexpr Chain kChainWithGap{kStagesWithGap, nullptr};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_failing.clear();
  }

  int Run(const Chain& chain, std::vector<std::string> args = {}) {
    return Run(SystemFs(), chain, std::move(args));
  }

  // A run whose every file access goes through `fs`.
  int Run(FileSystem& fs, const Chain& chain, std::vector<std::string> args = {}) {
    std::vector<const char*> argv = {"upgrade"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    err_.clear();
    Console console(&out_, &err_);
    return RunUpgrade(fs, chain, console, static_cast<int>(argv.size()), argv.data());
  }

  std::string StoredVersion() { return testing::VersionOf(ReadFile("farlon.dat")); }

  TempDir dir_;
  std::string out_;
  std::string err_;  // standard error of the last Run
};

TEST_F(Driver, AllStagesRunInOrderFromTheOldestVersion) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.10 A11", "data/"));
  EXPECT_EQ(Run(kFullChain), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lastread", "groups", "index", "theme", "scan",
                                               "cfg", "users", "fbases", "mbases", "servers",
                                               "events", "passwords", "cfg2"}));
  EXPECT_EQ(StoredVersion(), kLatest);
  EXPECT_EQ(out_, kBanner + VersionLines("1.10 A11") + kClosing);
}

// Ctrl-C just after a stage's last conversion said its result word, before the stage is recorded:
// the line after the word says that the stage is put back all the same, so that the restore does
// not read as a failure of the conversion.
bool SucceedsThenStopIsRequested(const Installation&, RunContext& run) {
  g_calls.push_back("theme");
  run.SayLine("DONE");
  RequestStop(SIGINT);
  return true;
}
constexpr Conversion kStoppedAfterItsWord{"theme: ", "theme", nullptr, NoCheck,
                                          SucceedsThenStopIsRequested};
constexpr const Conversion* kStoppedStage[] = {&kStoppedAfterItsWord};
constexpr Stage kStoppedStages[] = {{"1.12 A3", "1.12 A19", kStoppedStage, OnFailure::kEndRun}};

TEST_F(Driver, AStopAfterTheLastResultWordSaysSoBeforeTheRestore) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A3", "data/"));
  const int status = Run(Chain{kStoppedStages, nullptr});
  RequestStop(0);
  EXPECT_EQ(status, 128 + SIGINT);
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") +
                      "DONE\n"
                      "Interrupted before the stage was recorded as done: its conversions had "
                      "ended, but the stage is put back as a whole\n" +
                      kRestored + "The run was interrupted\n");
  EXPECT_EQ(StoredVersion(), "1.12 A3");
  // Nothing was converted: no summary, only where the data stands.
  EXPECT_EQ(err_,
            "upgrade: stopped at data version 1.12 A3: interrupted by signal 2 (Interrupt); run "
            "upgrade again to go on\n");
}

TEST_F(Driver, RecordingAVersionWritesNineBytesOnly) {
  const ByteVec before = MakeConfig("1.10 A11");
  WriteFile("farlon.dat", before);
  int64_t size = 0;
  Installation inst(SystemFs());
  ASSERT_EQ(inst.Load(&size), LoadResult::kOk);
  std::string told;
  Console console(nullptr, &told);
  ASSERT_TRUE(inst.RecordVersion("1.12 A3", console).ok());
  EXPECT_EQ(told, "");
  const ByteVec after = ReadFile("farlon.dat");
  EXPECT_EQ(after[0], 7);
  EXPECT_EQ(std::string(after.begin() + 1, after.begin() + 9), "1.12 A31");
  EXPECT_TRUE(std::equal(after.begin() + 9, after.end(), before.begin() + 9));
  EXPECT_EQ(inst.Version(), "1.12 A3");
}

TEST_F(Driver, AStageWhoseConversionsAreMissingDoesNothing) {
  WriteFile("farlon.dat", MakeConfig("1.10 A11"));
  Run(kChainWithGap);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lastread", "groups", "index"}));
  EXPECT_EQ(StoredVersion(), "1.12 A3");
  EXPECT_EQ(out_, kBanner + VersionLines("1.10 A11") + kClosing);
}

TEST_F(Driver, ScanFailureGetsItsReport) {
  WriteFile("farlon.dat", MakeConfig("1.12 A19"));
  g_failing = kScan;
  EXPECT_EQ(Run(kFullChain), kStatusStageFailed);
  // A failure that is no file's: the stand-in printed nothing, so the line points above it.
  EXPECT_EQ(err_,
            "upgrade: stopped at data version 1.12 A19: a conversion failed (its line above says "
            "how); fix this and run upgrade again\n");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan"}));
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A19") +
                      "An error occured during conversion.\n"
                      "You may need to delete *.scn in the DATA directory\n"
                      "and MSGS directory\n" +
                      kRestored + kClosing);
  EXPECT_EQ(StoredVersion(), "1.12 A19");
}

TEST_F(Driver, AThemeFailureEndsTheRun) {
  WriteFile("farlon.dat", MakeConfig("1.12 A3"));
  g_failing = kTheme;
  EXPECT_EQ(Run(kFullChain), kStatusStageFailed);
  EXPECT_TRUE(err_.starts_with("upgrade: stopped at data version 1.12 A3: ")) << err_;
  EXPECT_EQ(g_calls, (std::vector<std::string>{"theme"}));
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A3") + kRestored);
  EXPECT_EQ(StoredVersion(), "1.12 A3");
}

TEST_F(Driver, Stage4StopsAtTheFirstFailureAndReplacesNothing) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A37", "data/"));
  WriteFile("data/users.dat", {1});
  WriteFile("data/users.new", {2});
  g_failing = kFBases;
  Run(kFullChain);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"cfg", "users", "fbases"}));
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{1});
  EXPECT_TRUE(Exists("data/users.new"));
  EXPECT_EQ(StoredVersion(), "1.12 A37");
  EXPECT_EQ(out_, kBanner + VersionLines("1.12 A37") + kRestored + kClosing);
}

TEST_F(Driver, Stage4PutsTheNewFilesInPlace) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A37", "data/"));
  for (const char* name : {"users", "fbases", "mbases", "servers"}) {
    WriteFile(std::string("data/") + name + ".dat", {1});
    WriteFile(std::string("data/") + name + ".new", {2});
  }
  g_failing = kPasswords;  // stop after stage 4
  Run(kFullChain);
  for (const char* name : {"users", "fbases", "mbases", "servers"}) {
    EXPECT_EQ(ReadFile(std::string("data/") + name + ".dat"), ByteVec{2}) << name;
    EXPECT_FALSE(Exists(std::string("data/") + name + ".new")) << name;
  }
  // No event file before: none after.
  EXPECT_FALSE(Exists("data/event.dat"));
  EXPECT_EQ(StoredVersion(), "1.12 A39");
}

TEST_F(Driver, Stage5MovesTheUserFile) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A39", "data/"));
  WriteFile("data/users.dat", {1});
  WriteFile("data/users.new", {2});
  Run(kFullChain, {"PASSWORD"});  // the word means nothing before the latest version
  EXPECT_EQ(g_calls, (std::vector<std::string>{"passwords", "cfg2"}));
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{2});
  EXPECT_EQ(StoredVersion(), kLatest);
}

TEST_F(Driver, AVersionThatCannotBeRecordedStopsTheRun) {
  WriteFile("farlon.dat", MakeConfig("1.10 A11"));
  FaultFileSystem faults;
  faults.FailPath("farlon.dat", ENOSPC, Mask(FsOp::kWriteAt));
  Run(faults, kFullChain);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lastread", "groups", "index"}));
  EXPECT_EQ(out_, kBanner + VersionLines("1.10 A11") +
                      "UNABLE TO RECORD VERSION 1.12 A3 IN FARLON.DAT\n" + kRestored + kClosing);
  EXPECT_EQ(StoredVersion(), "1.10 A11");
}

TEST_F(Driver, AVersionThatCannotBeFlushedStopsTheRun) {
  WriteFile("farlon.dat", MakeConfig("1.12 A3"));
  FaultFileSystem faults;
  faults.FailPath("farlon.dat", EIO, Mask(FsOp::kSync));
  Run(faults, kFullChain);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"theme"}));
  EXPECT_NE(out_.find("UNABLE TO RECORD VERSION 1.12 A19 IN FARLON.DAT\n"), std::string::npos);
}

TEST_F(Driver, FilesThatCannotBeFlushedUndoTheStage) {
  testing::MakeDir("data");
  const ByteVec config = MakeConfig("1.12 A19", "data/");
  WriteFile("farlon.dat", config);
  // Every file-system flush fails: the journal's own first, so that the stage never starts, and
  // with only later flushes failing, the flush of the stage's files before its version.
  const uint64_t fired = FaultLoop(
      {.ops = Mask(FsOp::kSyncFileSystem), .sticky = true, .last = 2},
      [&](FaultFileSystem& faults) {
        out_.clear();
        g_calls.clear();
        Run(faults, kFullChain);
      },
      [&](const FaultRun& run) {
        EXPECT_EQ(StoredVersion(), "1.12 A19") << run.n;
        EXPECT_EQ(ReadFile("farlon.dat"), config) << run.n;
        EXPECT_EQ(out_.find("Complete!"), out_.size() - kClosing.size() + 1) << out_;
      });
  EXPECT_EQ(fired, 2u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan"}));
  EXPECT_NE(out_.find("UNABLE TO FLUSH THE FILES OF THIS STAGE TO DISK\n" + testing::kRestored),
            std::string::npos)
      << out_;
}

// Files the run cannot look at, or whose new versions it cannot tell apart from missing ones,
// stop the stage before anything is replaced: a restore would otherwise remove them, or the
// version would move on with an old file in place.
TEST_F(Driver, FilesThatCannotBeLookedAtStopTheStage) {
  testing::MakeDir("data");
  struct Case {
    const char* version;
    const char* file;
    FsOp op;
    std::vector<std::string> calls;
    const char* line;
  };
  const Case cases[] = {
      // The title of the conversion that needs the file, the failure as its result word.
      {"1.10 A11", "groups_g.dat", FsOp::kStat, {}, "groupsUNABLE TO READ data/groups_g.dat\n"},
      {"1.12 A39",
       "users.new",
       FsOp::kExists,
       {"passwords", "cfg2"},
       "UNABLE TO MOVE USERS.NEW TO USERS.DAT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    g_calls.clear();
    out_.clear();
    const ByteVec config = MakeConfig(c.version, "data/");
    WriteFile("farlon.dat", config);
    WriteFile("data/users.dat", {1});
    WriteFile(std::string("data/") + c.file, {2});
    FaultFileSystem faults;
    faults.FailPath(c.file, EACCES, Mask(c.op));
    EXPECT_EQ(Run(faults, kFullChain), kStatusStageFailed);
    EXPECT_EQ(err_, "upgrade: stopped at data version " + std::string(c.version) + ": data/" +
                        c.file + ": Permission denied; fix this and run upgrade again\n");
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(out_, kBanner + VersionLines(c.version) + c.line +
                        (c.calls.empty() ? "" : kRestored) + kClosing);
    EXPECT_EQ(ReadFile("farlon.dat"), config);
    EXPECT_EQ(ReadFile(std::string("data/") + c.file), ByteVec{2});
    EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{1});
  }
}

TEST_F(Driver, AStageThatCannotBePutBackEndsWithStatusOneAndTheNextRunRestoresIt) {
  testing::MakeDir("data");
  const ByteVec config = MakeConfig("1.12 A39", "data/");
  WriteFile("farlon.dat", config);
  WriteFile("data/users.dat", {1});
  g_failing = kCfgAgain;
  {
    FaultFileSystem faults;
    // Removing the backups fails, so the journal has to stay.
    faults.FailNth(1, EIO, true, Mask(FsOp::kUnlink));
    EXPECT_EQ(Run(faults, kFullChain), 1);
  }
  EXPECT_EQ(out_.find("Complete!"), std::string::npos) << out_;
  EXPECT_NE(out_.find("UNABLE TO RESTORE THE FILES OF THIS STAGE"), std::string::npos) << out_;
  EXPECT_NE(err_.find("could not all be put back"), std::string::npos) << err_;
  out_.clear();
  g_calls.clear();
  // The restore is done; the stage fails again as its routine still does.
  EXPECT_EQ(Run(kFullChain), kStatusStageFailed);
  EXPECT_NE(out_.find("An earlier run stopped during a stage"), std::string::npos) << out_;
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{1});
  EXPECT_EQ(ReadFile("farlon.dat"), config);
}

TEST_F(Driver, PasswordWordOnUpToDateData) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, "data/"));
  WriteFile("data/users.dat", {1});
  WriteFile("data/users.new", {2});
  EXPECT_EQ(Run(kFullChain, {"pAsSwOrD"}), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"passwords"}));
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{2});
  EXPECT_EQ(out_, kBanner + VersionLines(kLatest));
  EXPECT_EQ(StoredVersion(), kLatest);
}

TEST_F(Driver, FailedPasswordRunReplacesNothing) {
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, "data/"));
  WriteFile("data/users.dat", {1});
  WriteFile("data/users.new", {2});
  g_failing = kPasswords;
  Run(kFullChain, {"password"});
  EXPECT_EQ(ReadFile("data/users.dat"), ByteVec{1});
}

TEST_F(Driver, AnUnknownOptionIsRefusedOnStandardErrorBeforeAnythingIsRead) {
  // No farlon.dat: a run that read anything would refuse with another status and its own line.
  EXPECT_EQ(Run(kFullChain, {"--dry-run"}), 2);
  EXPECT_EQ(err_,
            "upgrade: unrecognized option '--dry-run'\n"
            "Try 'upgrade --help' for more information.\n");
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Driver, EmptyDataPathIsTheCurrentDirectory) {
  WriteFile("farlon.dat", MakeConfig("1.12 A39", ""));
  WriteFile("users.new", {2});
  Run(kFullChain);
  EXPECT_EQ(ReadFile("users.dat"), ByteVec{2});
}

TEST_F(Driver, MissingDataDirectoryIsRefusedBeforeAnyStage) {
  const ByteVec before = MakeConfig("1.10 A11", "/nowhere/data/");
  WriteFile("farlon.dat", before);
  EXPECT_EQ(Run(kFullChain), 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(out_, kBanner + VersionLines("1.10 A11") +
                      "Data directory /nowhere/data/ does not exist: check DataPath in "
                      "FARLON.DAT\n");
  EXPECT_EQ(ReadFile("farlon.dat"), before);
}

TEST_F(Driver, DataPathWithoutSeparatorNamesAFilePrefix) {
  // "data_" glues file names to the prefix: the files lie in the current directory.
  WriteFile("farlon.dat", MakeConfig("1.12 A39", "data_"));
  WriteFile("data_users.dat", {1});
  WriteFile("data_users.new", {2});
  Run(kFullChain);
  EXPECT_EQ(ReadFile("data_users.dat"), ByteVec{2});
}

}  // namespace
}  // namespace upgrade
