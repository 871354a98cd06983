// The built program on a generated installation, ended abruptly at one file operation after
// another, interrupted by a signal in the middle of a stage, started twice at once (in one root,
// and in two roots that share the data directory), and run in a copy that names the original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/testing/hooked_file_system.h"
#include "tests/testing/loop_step.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Child;
using testing::Differences;
using testing::Ended;
using testing::Exists;
using testing::kBanner;
using testing::kClosing;
using testing::kCrashStatus;
using testing::kLatest;
using testing::kRecovered;
using testing::kRestored;
using testing::Masked;
using testing::ReadFile;
using testing::Restore;
using testing::RunWith;
using testing::Snapshot;
using testing::Start;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;
using testing::VersionLines;
using testing::Wait;
using testing::WaitForFile;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;
// The way forward that the refusal of a copied installation names.
const std::string kCopyAdvice =
    "a copied installation still names the original's files: run upgrade in the installation "
    "itself, which keeps the old data, so that 'upgrade --undo' goes back to it";
const std::string kHooked = UPGRADE_HOOKED_BINARY;

using Installation = testing::FreshInstallation;

// A run that ends abruptly at operation N, for N from the first to past the last in steps,
// followed by a normal run: the end result is always that of a run that was never stopped.
// `args` selects the whole chain or the password word's run.
void CrashLoop(const std::vector<std::string>& args, const Tree& start, uint64_t step) {
  ASSERT_EQ(RunWith(kBinary, args).status, 0);
  const Tree reference = Masked(Snapshot());
  // A successful run leaves no journal, backup or temporary file.
  for (const auto& [rel, bytes] : reference) {
    for (const char* mark : {"upgrade.jnl", "upgrade.undo", ".new", ".tmp", ".temp"}) {
      EXPECT_EQ(rel.find(mark), std::string::npos) << rel;
    }
  }
  uint64_t crashes = 0;
  uint64_t recoveries = 0;
  for (uint64_t n = 1;; n += step * testing::LoopStep()) {
    Restore(start);
    const Ended crashed = RunWith(kHooked, args, {{"UPGRADE_CRASH_AT", std::to_string(n)}});
    if (crashed.status != kCrashStatus) {
      // Past the last operation: the hooked program ran to its end like the real one.
      EXPECT_EQ(crashed.status, 0) << crashed.out;
      EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
      break;
    }
    ++crashes;
    const Ended next = RunWith(kBinary, args);
    SCOPED_TRACE("crash at operation " + std::to_string(n) + ", then:\n" + next.out);
    EXPECT_EQ(next.status, 0);
    if (next.out.find(kRecovered) != std::string::npos) ++recoveries;
    EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
    ASSERT_LT(n, 20000u);
  }
  EXPECT_GT(crashes, 10u);
  EXPECT_GT(recoveries, 0u);
}

TEST_F(Installation, ACrashAnywhereInTheChainIsUndoneByTheNextRun) {
  // A prime step lands on every kind of operation of every stage in turn.
  CrashLoop({}, start_, 7);
}

TEST_F(Installation, ACrashOverBasesThatShareTheirFilesIsUndoneByTheNextRun) {
  testing::AddAliasedBases(testing::Spelling::kAliased);
  CrashLoop({}, Snapshot(), 11);
}

TEST_F(Installation, ACrashInThePasswordRunIsUndoneByTheNextRun) {
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  ASSERT_EQ(StoredVersion(), kLatest);
  CrashLoop({"PASSWORD"}, Snapshot(), 1);
}

// A run paused inside the first stage: a second run refuses at once and changes nothing; a
// SIGINT then stops the first at its next record, which restores the stage's files.
TEST_F(Installation, ASecondRunRefusesAndSigintRestoresTheStage) {
  const std::string marker = dir_.path() + "paused";
  // The group conversion's temporary file: inside the first stage, after its lastread files.
  const Child first =
      Start(kHooked, {}, {{"UPGRADE_PAUSE_ON", "newgroups.temp"}, {"UPGRADE_PAUSE_FILE", marker}});
  ASSERT_TRUE(WaitForFile(marker));
  const Tree paused = Snapshot();
  EXPECT_TRUE(paused.count("data/upgrade.jnl")) << "not paused inside a stage";

  const Ended second = RunWith(kBinary, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out,
            kBanner + "Another upgrade is running in this directory: wait until it has ended\n");
  EXPECT_EQ(Differences(Snapshot(), paused), "");

  ASSERT_EQ(kill(first.pid, SIGINT), 0);
  const Ended ended = Wait(first);
  EXPECT_EQ(ended.status, 130);
  EXPECT_TRUE(ended.out.ends_with(kRestored + "The run was interrupted\n")) << ended.out;
  EXPECT_EQ(ended.out.find("UNABLE TO"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("Complete!"), std::string::npos);
  EXPECT_EQ(StoredVersion(), "1.10 A11");
  EXPECT_EQ(Differences(Snapshot(), start_), "");

  // The lock died with the process: the next run goes through.
  const Ended again = RunWith(kBinary, {});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.ends_with(kClosing));
  EXPECT_EQ(StoredVersion(), kLatest);
}

// The string fields of the header as farlon.dat stores them: length byte, then the characters.
constexpr size_t kSystemPathAt = 17;
constexpr size_t kDataPathAt = 98;

std::string FieldOf(const ByteVec& config, size_t at) {
  return std::string(config.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                     config.begin() + static_cast<std::ptrdiff_t>(at) + 1 + config[at]);
}

void PutField(ByteVec& config, size_t at, const std::string& text) {
  config[at] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), config.begin() + static_cast<std::ptrdiff_t>(at) + 1);
}

std::string CurrentDirectory() {
  return std::filesystem::current_path().string();
}

// A second installation root whose farlon.dat names the first one's data directory and, as its
// system directory, itself: not a copy, but the same data. The data directory lies in neither
// root: one inside a root's tree is that installation's own, and refused to any other.
TEST_F(Installation, TwoRootsThatShareADataDirectoryNeverConvertItAtOnce) {
  const std::string second = dir_.path() + "second/";
  std::filesystem::create_directory(second);
  const std::string data = dir_.path() + "data/";
  std::filesystem::rename(dir_.path() + "bbs/data", data);
  ByteVec config = ReadFile("farlon.dat");
  PutField(config, kDataPathAt, data);
  WriteFile("farlon.dat", config);
  PutField(config, kSystemPathAt, second);
  WriteFile(second + "farlon.dat", config);

  const std::string marker = dir_.path() + "paused";
  const std::string resume = dir_.path() + "resume";
  const Child first = Start(kHooked, {},
                            {{"UPGRADE_PAUSE_ON", "newgroups.temp"},
                             {"UPGRADE_PAUSE_FILE", marker},
                             {"UPGRADE_RESUME_FILE", resume}});
  ASSERT_TRUE(WaitForFile(marker));
  const Tree paused = Snapshot();
  const Tree data_paused = Snapshot(data);
  ASSERT_TRUE(data_paused.count("upgrade.jnl")) << "not paused inside a stage";

  ASSERT_EQ(chdir(second.c_str()), 0);
  const Tree second_before = Snapshot();
  const std::string refused = kBanner + VersionLines("1.10 A11") +
                              "Another upgrade is converting the data directory " + data +
                              ": wait until it has ended\n";
  const Ended run = RunWith(kBinary, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, refused);
  const std::string why =
      "another run is converting the data directory " + data + ": wait until it has ended";
  EXPECT_EQ(run.err, "upgrade: " + why + "\n");
  const Ended check = RunWith(kBinary, {"--check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(testing::Unwrapped(check.out),
            refused + "\nA run would refuse to start: " + why + ".\n");
  EXPECT_EQ(Differences(Snapshot(), second_before), "");
  ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
  EXPECT_EQ(Differences(Snapshot(), paused), "");
  EXPECT_EQ(Differences(Snapshot(data), data_paused), "");

  // The first run goes on undisturbed, and its lock ends with it.
  WriteFile(resume, {});
  const Ended ended = Wait(first);
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(ended.out.ends_with(kClosing)) << ended.out;
  EXPECT_EQ(StoredVersion(), kLatest);
  ASSERT_EQ(chdir(second.c_str()), 0);
  EXPECT_EQ(RunWith(kBinary, {"--check"}).out.find("Another upgrade"), std::string::npos);
}

// cp -a bbs rehearsal: the copy's farlon.dat still names the original's directories, so a run
// there would convert the original's data behind the original's back. Refused in the copy, with
// both trees unchanged, until the data is up to date.
TEST_F(Installation, ACopyThatNamesTheOriginalIsRefused) {
  const std::string bbs = dir_.path() + "bbs";
  const std::string system = FieldOf(ReadFile("farlon.dat"), kSystemPathAt);
  ASSERT_EQ(std::filesystem::canonical(system), std::filesystem::canonical(bbs));
  // Another spelling of this directory is no copy: the check goes through.
  std::filesystem::create_directory_symlink(bbs, dir_.path() + "alias");
  {
    ByteVec config = ReadFile("farlon.dat");
    PutField(config, kSystemPathAt, dir_.path() + "alias/");
    WriteFile("farlon.dat", config);
    const Ended check = RunWith(kBinary, {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("SystemPath"), std::string::npos) << check.out;
    Restore(start_);
  }

  const auto copy_to = [&](const std::string& copy) {
    std::filesystem::copy(bbs, copy, std::filesystem::copy_options::recursive);
    EXPECT_EQ(chdir(copy.c_str()), 0);
  };
  copy_to(dir_.path() + "rehearsal");
  const Tree copied = Snapshot();
  const std::string line = "SystemPath in FARLON.DAT names " + system + ", not this directory " +
                           CurrentDirectory() + ": " + kCopyAdvice + "\n";
  const Ended run = RunWith(kBinary, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner + VersionLines("1.10 A11") + line);
  const std::string why = "farlon.dat names another installation: its SystemPath is " + system +
                          ", not this directory " + CurrentDirectory();
  EXPECT_EQ(run.err, "upgrade: " + why + "\n");
  const Ended check = RunWith(kBinary, {"--check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(testing::Unwrapped(check.out), kBanner + VersionLines("1.10 A11") + line +
                                               "\nA run would refuse to start: " + why + ".\n");
  EXPECT_EQ(Differences(Snapshot(), copied), "");
  ASSERT_EQ(chdir(bbs.c_str()), 0);
  EXPECT_EQ(Differences(Snapshot(), start_), "");

  // Up-to-date data has nothing left to convert; the password run would still rewrite the
  // original's user file.
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  ASSERT_EQ(StoredVersion(), kLatest);
  const Tree converted = Snapshot();
  copy_to(dir_.path() + "later");
  const Tree copied_later = Snapshot();
  const Ended up_to_date = RunWith(kBinary, {});
  EXPECT_EQ(up_to_date.status, 0);
  EXPECT_EQ(up_to_date.out, kBanner + VersionLines(kLatest) +
                                "No actions to take, your data files are up to date\n");
  const Ended password = RunWith(kBinary, {"PASSWORD"});
  EXPECT_EQ(password.status, 1);
  EXPECT_EQ(password.out, kBanner + VersionLines(kLatest) + "SystemPath in FARLON.DAT names " +
                              system + ", not this directory " + CurrentDirectory() + ": " +
                              kCopyAdvice + "\n");
  EXPECT_EQ(Differences(Snapshot(), copied_later), "");
  ASSERT_EQ(chdir(bbs.c_str()), 0);
  EXPECT_EQ(Differences(Snapshot(), converted), "");
}

// A rehearsal copy whose SystemPath was corrected but whose DataPath still names the original's
// data directory (by its path or through a link), or whose base records still name the
// original's message base directories, would convert the original's files. Refused before
// anything changes, naming both, with status 1; the check says the same.
TEST_F(Installation, ACopyWhoseDirectoriesLieInTheOriginalIsRefused) {
  const std::string bbs = dir_.path() + "bbs/";
  const std::string copy = dir_.path() + "rehearsal/";
  std::filesystem::copy(bbs, copy, std::filesystem::copy_options::recursive);
  std::filesystem::create_directory_symlink(bbs + "data", dir_.path() + "link");
  ASSERT_EQ(chdir(copy.c_str()), 0);
  const ByteVec copied_config = ReadFile("farlon.dat");
  ASSERT_NE(std::string(copied_config.begin(), copied_config.end()).find(bbs + "data/"),
            std::string::npos);
  struct Case {
    const char* what;
    std::string data_path;
    std::string named;  // the directory the refusal names as lying in the original
    std::string check;  // what the check says of it
  };
  const std::string start_refusal = "A run would refuse to start: the data directory ";
  const Case cases[] = {
      {"the original's data directory", bbs + "data/", bbs + "data/",
       start_refusal + bbs + "data/ lies inside another installation, " + bbs + "."},
      {"the original's data directory through a link", dir_.path() + "link/", dir_.path() + "link/",
       start_refusal + dir_.path() + "link/ lies inside another"},
      {"its own data directory, base records naming the original's", copy + "data/", bbs + "msgs/",
       "A run would fail or refuse:\n  the directory " + bbs + "msgs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec config = copied_config;
    PutField(config, kSystemPathAt, copy);
    PutField(config, kDataPathAt, c.data_path);
    WriteFile("farlon.dat", config);
    const Tree copy_before = Snapshot();
    const Tree original_before = Snapshot(bbs);

    const Ended run = RunWith(kBinary, {});
    EXPECT_EQ(run.status, 1);
    // Refused at start, the line that names both directories is on standard output and the
    // reason on standard error; refused when the stage begins, both lines are on standard error.
    EXPECT_TRUE(run.out.starts_with(kBanner + VersionLines("1.10 A11"))) << run.out;
    const std::string told = run.out + run.err;
    EXPECT_NE(told.find(c.named), std::string::npos) << told;
    EXPECT_NE(run.err.find("lies inside another installation, "), std::string::npos) << run.err;
    EXPECT_NE(told.find("not this one, " + CurrentDirectory()), std::string::npos) << told;
    const Ended check = RunWith(kBinary, {"--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(testing::Unwrapped(check.out).find(c.check), std::string::npos) << check.out;

    EXPECT_EQ(Differences(Snapshot(), copy_before), "");
    EXPECT_EQ(Differences(Snapshot(bbs), original_before), "");
  }
}

// A data directory reached through a link to the installation's own is no other installation,
// and one that lies in no installation at all is refused by none.
TEST_F(Installation, ADataDirectoryOfThisInstallationOrOfNoneIsNoOtherInstallation) {
  const std::string bbs = dir_.path() + "bbs/";
  std::filesystem::create_directory_symlink(bbs, dir_.path() + "alias");
  std::filesystem::copy(bbs + "data", dir_.path() + "apart",
                        std::filesystem::copy_options::recursive);
  for (const std::string& data : {dir_.path() + "alias/data/", dir_.path() + "apart/"}) {
    SCOPED_TRACE(data);
    ByteVec config = ReadFile("farlon.dat");
    PutField(config, kDataPathAt, data);
    WriteFile("farlon.dat", config);
    const Ended check = RunWith(kBinary, {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("another installation"), std::string::npos) << check.out;
    const Ended run = RunWith(kBinary, {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("another installation"), std::string::npos) << run.err;
    Restore(start_);
  }
}

// SIGTERM, SIGHUP and SIGPIPE (the reader of the output has gone) stop a run as SIGINT does,
// each with its own exit status; here in the theme stage.
TEST_F(Installation, TermHangupAndAClosedPipeStopTheRunToo) {
  for (int signal : {SIGTERM, SIGHUP, SIGPIPE}) {
    Restore(start_);
    const std::string marker = dir_.path() + "paused" + std::to_string(signal);
    const Child run =
        Start(kHooked, {}, {{"UPGRADE_PAUSE_ON", "theme.new"}, {"UPGRADE_PAUSE_FILE", marker}});
    ASSERT_TRUE(WaitForFile(marker));
    ASSERT_EQ(kill(run.pid, signal), 0);
    const Ended ended = Wait(run);
    EXPECT_EQ(ended.status, 128 + signal);
    EXPECT_TRUE(ended.out.ends_with(kRestored + "The run was interrupted\n")) << ended.out;
    // The conversion says it was stopped, not that a file failed.
    EXPECT_NE(ended.out.find("Updating Theme definitions: 1.10 -> 1.12 : INTERRUPTED\n"),
              std::string::npos)
        << ended.out;
    EXPECT_EQ(ended.out.find("UNABLE TO"), std::string::npos) << ended.out;
    // The first stage had completed; the theme stage was undone.
    EXPECT_EQ(StoredVersion(), "1.12 A3");
    EXPECT_FALSE(Exists("data/upgrade.jnl"));
    EXPECT_FALSE(Exists("data/theme.new"));
    EXPECT_EQ(Snapshot().at("data/theme.dat"), start_.at("data/theme.dat"));
  }
}

// Started with SIGHUP ignored, as nohup does, the run survives the hangup it was protected from.
TEST_F(Installation, AHangupIgnoredByTheCallerStaysIgnored) {
  const std::string marker = dir_.path() + "paused";
  const std::string resume = dir_.path() + "resume";
  // The disposition is inherited through fork and exec.
  const sighandler_t previous = signal(SIGHUP, SIG_IGN);
  const Child run = Start(kHooked, {},
                          {{"UPGRADE_PAUSE_ON", "theme.new"},
                           {"UPGRADE_PAUSE_FILE", marker},
                           {"UPGRADE_RESUME_FILE", resume}});
  signal(SIGHUP, previous);
  ASSERT_TRUE(WaitForFile(marker));
  // A handler would have run before the program's next step: before it sees the resume file.
  ASSERT_EQ(kill(run.pid, SIGHUP), 0);
  testing::WriteFile(resume, {});
  const Ended ended = Wait(run);
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(ended.out.ends_with(kClosing)) << ended.out;
  EXPECT_EQ(StoredVersion(), kLatest);
}

}  // namespace
}  // namespace upgrade
