// The dry run of the built program, upgrade --check, on generated installations: at every entry
// version of the chain, its record counts against what a following real run converts; with the
// faults a sysop meets (a trailing piece, a missing base directory, a file that cannot be
// opened, a short farlon.dat, a missing theme.dat, a wrong DataPath); and never a changed byte.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "convert/dry_run.h"
#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/stage_tables.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::kBanner;
using testing::kLatest;
using testing::Lines;
using testing::MakeConfig;
using testing::MakeDir;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::SnapshotTree;
using testing::TempDir;
using testing::VersionLines;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;

// Record sizes of the files as a completed run leaves them (the 1.12 record tables).
const std::map<std::string, size_t> kNewRecordSize = {
    {"users.dat", 1536},  {"fbases.dat", 640}, {"mbases.dat", 768},
    {"servers.dat", 384}, {"event.dat", 640},  {"theme.dat", 576},
};
constexpr size_t kLastreadRecord = 16;
constexpr size_t kIndexRecord = 8;
constexpr size_t kMsgScanRecord = 6;
constexpr size_t kFileScanRecord = 9;
constexpr size_t kGroupRecord = 67;
constexpr size_t kPasswordKindOffset = 8;  // Password record at 8, its Kind byte first
constexpr uint8_t kHashed = 2;

class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

bool Fail(const Installation&, RunContext&) {
  return false;
}
void NoFiles(FileList&) {}
void NoCheck(const Installation&, DryRun&) {}
constexpr Conversion kFail{"", "", NoFiles, NoCheck, Fail};
constexpr const Conversion* kFailing[] = {&kFail};

// Brings the installation in the current directory to `version` the way a sysop's runs do: the
// production stages, with the one that leaves `version` failing.
void RunUpTo(const std::string& version) {
  const Chain& production = ProductionChain();
  std::vector<Stage> stages(production.stages.begin(), production.stages.end());
  for (Stage& stage : stages) {
    if (stage.entry == version) {
      stage.conversions = kFailing;
      stage.on_failure = OnFailure::kStop;
    }
  }
  const Chain chain{stages, production.password};
  std::string out;
  Console console(&out, nullptr);
  const char* argv[] = {"upgrade"};
  ASSERT_EQ(RunUpgrade(SystemFs(), chain, console, 1, argv), kStatusStageFailed) << out;
}

// The number in front of " record" / " records" at the end of the first line starting with
// `prefix` (after the indent); -1 when there is none.
int64_t CountAfter(const std::string& out, const std::string& prefix) {
  for (const std::string& line : Lines(out)) {
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, prefix.size(), prefix) != 0) continue;
    const size_t colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    return std::stoll(line.substr(colon + 2));
  }
  return -1;
}

// "writes PATH: N records" of every data file that a run replaces.
std::map<std::string, int64_t> Writes(const std::string& out) {
  std::map<std::string, int64_t> writes;
  for (const std::string& line : Lines(out)) {
    const std::string key = "    writes /";
    if (line.rfind(key, 0) != 0) continue;
    const size_t colon = line.rfind(": ");
    writes[line.substr(key.size() - 1, colon - key.size() + 1)] =
        std::stoll(line.substr(colon + 2));
  }
  return writes;
}

size_t SizeOf(const std::string& path) {
  return ReadFile(path).size();
}

// Every file under `dir` with this extension.
std::vector<std::string> FilesWith(const std::string& dir, const std::string& ext) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ext) files.push_back(e.path().string());
  }
  return files;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = RunProgram(kMakeSample, {bbs_, "--preset", "small", "--seed", "5"});
    ASSERT_EQ(made.status, 0) << made.out;
  }

  std::string D(const std::string& name) const { return bbs_ + "data/" + name; }

  // Runs the check in the installation and asserts that it changed nothing at all and that its
  // lines fit in the report's columns; the report comes back with its long lines joined again.
  RunResult Check() {
    ScopedChdir in(bbs_);
    const auto before = SnapshotTree(bbs_);
    RunResult r = RunProgram(kBinary, {"--check"});
    EXPECT_EQ(SnapshotTree(bbs_), before) << "the check changed the installation";
    for (const std::string& line : Lines(r.out)) {
      EXPECT_LE(line.size(), testing::kReportColumns) << line;
    }
    r.out = testing::Unwrapped(r.out);
    return r;
  }

  RunResult Run() {
    ScopedChdir in(bbs_);
    return RunProgram(kBinary);
  }

  void BringTo(const std::string& version) {
    ScopedChdir in(bbs_);
    RunUpTo(version);
  }

  static std::string LastLine(const std::string& out) { return Lines(out).back(); }

  TempDir tmp_;
  const std::string bbs_ = tmp_.path() + "bbs/";
};

// The entry versions at which the check's counts are compared with what a real run converts: one
// for each stage, each with the expectations below that its stage needs.
const char* const kComparedEntries[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"};

TEST(StageTables, TheDryRunComparisonHasEveryStage) {
  std::vector<testing::StageRow> rows;
  for (const char* entry : kComparedEntries) rows.push_back({entry, ""});
  testing::ExpectEveryStage(
      "The dry run's comparison (kComparedEntries in tests/e2e/check_e2e_test.cpp)", rows);
}

TEST_F(CheckTest, AtEveryEntryVersionItsCountsAreWhatTheRunConverts) {
  for (const std::string version : kComparedEntries) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(bbs_);
    SetUp();
    if (version != "1.10 A11") BringTo(version);

    const RunResult check = Check();
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.rfind(kBanner + VersionLines(version), 0), 0u) << check.out;
    EXPECT_EQ(LastLine(check.out), "A run would go through.") << check.out;
    EXPECT_NE(check.out.find("From " + version + " to "), std::string::npos);
    if (version != "1.10 A11") {
      EXPECT_EQ(check.out.find("From 1.10 A11 to"), std::string::npos);
    }

    const int64_t lastread = CountAfter(check.out, "rewrites ");
    const int64_t indexed = CountAfter(check.out, "indexes ");
    const int64_t groups_g = CountAfter(check.out, "reads " + D("groups_g.dat"));
    const int64_t scan_users = CountAfter(check.out, "reads " + D("users.dat") + ": ");
    const auto writes = Writes(check.out);
    int64_t hashed = -1;
    {
      const std::string key = "hashes the passwords of ";
      const size_t at = check.out.rfind(key);
      if (at != std::string::npos) hashed = std::stoll(check.out.substr(at + key.size()));
    }
    int64_t total_hashes = -1;
    {
      const std::string key = "\nPasswords a run would hash: ";
      const size_t at = check.out.find(key);
      if (at != std::string::npos) total_hashes = std::stoll(check.out.substr(at + key.size()));
    }

    const RunResult run = Run();
    ASSERT_EQ(run.status, 0);
    ASSERT_NE(run.out.find("Complete!"), std::string::npos) << run.out;

    if (version == "1.10 A11") {
      int64_t jlr = 0;
      for (const std::string& f : FilesWith(bbs_ + "msgs", ".jlr")) {
        jlr += static_cast<int64_t>(SizeOf(f) / kLastreadRecord);
      }
      EXPECT_EQ(lastread, jlr);
      int64_t dfx = 0;
      for (const std::string& f : FilesWith(bbs_ + "data", ".dfx")) {
        dfx += static_cast<int64_t>(SizeOf(f) / kIndexRecord);
      }
      EXPECT_EQ(indexed, dfx);
      EXPECT_GT(dfx, 0);
      EXPECT_EQ(static_cast<size_t>(groups_g) * kGroupRecord, SizeOf(D("groups_g.dat")));
    }
    if (version == "1.10 A11" || version == "1.12 A3" || version == "1.12 A19") {
      // Every scan file holds one record per user.
      const size_t users = SizeOf(D("users.dat")) / 1536;
      EXPECT_EQ(scan_users, static_cast<int64_t>(users));
      const auto msg_scans = FilesWith(bbs_ + "msgs", ".scn");
      const auto file_scans = FilesWith(bbs_ + "data", ".scn");
      EXPECT_FALSE(msg_scans.empty());
      for (const auto& f : msg_scans) EXPECT_EQ(SizeOf(f), users * kMsgScanRecord) << f;
      for (const auto& f : file_scans) EXPECT_EQ(SizeOf(f), users * kFileScanRecord) << f;
    }
    // Each replaced data file holds the records the check named, in its new size.
    for (const auto& [path, records] : writes) {
      const std::string name = std::filesystem::path(path).filename().string();
      std::string dat = name.substr(0, name.rfind('.')) + ".dat";
      ASSERT_TRUE(kNewRecordSize.count(dat)) << path;
      EXPECT_EQ(SizeOf(D(dat)), static_cast<size_t>(records) * kNewRecordSize.at(dat)) << path;
    }
    // The users that end with a hashed password record are those the check counted.
    {
      const ByteVec users = ReadFile(D("users.dat"));
      int64_t with_hash = 0;
      for (size_t at = 0; at + 1536 <= users.size(); at += 1536) {
        if (users[at + kPasswordKindOffset] == kHashed) ++with_hash;
      }
      EXPECT_EQ(hashed, with_hash);
      EXPECT_GT(with_hash, 0);
      // Each once: the password stage keeps what the user conversion of the same run hashed.
      EXPECT_EQ(total_hashes, with_hash);
    }
    EXPECT_NE(writes.count(D("users.new")), 0u);
  }
}

TEST_F(CheckTest, UpToDateDataGetsTheUpToDateLine) {
  {
    ScopedChdir in(bbs_);
    ASSERT_EQ(RunProgram(kBinary).status, 0);
  }
  const RunResult r = Check();
  EXPECT_EQ(r.status, 0);
  // The run that brought the data there comes first, as the log records it.
  const std::string head = kBanner + VersionLines(kLatest);
  const std::string verdict =
      "No actions to take, your data files are up to date\n\n"
      "No password is held as text: 'upgrade PASSWORD' would hash none.\n";
  const std::string out = testing::Unwrapped(r.out);
  ASSERT_TRUE(out.starts_with(head) && out.ends_with(verdict)) << r.out;
  const std::string last_run = out.substr(head.size(), out.size() - head.size() - verdict.size());
  EXPECT_TRUE(std::regex_match(
      last_run,
      std::regex("The last run that .*/data/upgrade\\.log records, at "
                 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z by [^ ]+:\n"
                 "  run from 1\\.10 A11 to 1\\.12 A40: done, exit 0, in [0-9]+\\.[0-9]{3} "
                 "s; counts: [^\n]*\n\n")))
      << last_run;
}

// Data marked with the latest version whose user file still holds its passwords as text (as the
// stage before the last leaves it): the check counts them for the PASSWORD word, and that run
// hashes them.
TEST_F(CheckTest, UpToDateDataCountsThePasswordsHeldAsText) {
  const auto made = RunProgram(
      kMakeSample, {tmp_.path() + "counted", "--preset", "small", "--seed", "5", "--counts"});
  ASSERT_EQ(made.status, 0);
  const size_t at = made.out.find(" passwords=");
  ASSERT_NE(at, std::string::npos) << made.out;
  const int64_t passwords = std::stoll(made.out.substr(at + 11));
  ASSERT_GT(passwords, 0);
  BringTo("1.12 A39");
  ByteVec config = ReadFile(bbs_ + "farlon.dat");
  const std::string latest = kLatest;
  config[0] = static_cast<uint8_t>(latest.size());
  std::copy(latest.begin(), latest.end(), config.begin() + 1);
  WriteFile(bbs_ + "farlon.dat", config);

  const RunResult r = Check();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      r.out.ends_with("No actions to take, your data files are up to date\n\n"
                      "Passwords held as text, which 'upgrade PASSWORD' would hash: " +
                      std::to_string(passwords) + ".\n"))
      << r.out;
  ScopedChdir in(bbs_);
  const auto run = testing::RunProgramStreams(kBinary, {"PASSWORD"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.err.find(std::to_string(passwords) + " passwords hashed\n"), std::string::npos)
      << run.err;
  const RunResult after = Check();
  EXPECT_TRUE(
      after.out.ends_with("No password is held as text: 'upgrade PASSWORD' would hash "
                          "none.\n"))
      << after.out;
}

TEST_F(CheckTest, WhatARunWouldDropGoesThroughWithStatusZero) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& bbs);
    std::string expected;  // a line of the report, after its indent
  };
  const Case cases[] = {
      {"trailing piece of users.dat",
       [](const std::string& bbs) {
         ByteVec users = ReadFile(bbs + "data/users.dat");
         users.resize(users.size() + 7, 0x55);
         WriteFile(bbs + "data/users.dat", users);
       },
       "data/users.dat: a trailing piece of 7 bytes, shorter than one record of 1536, would be "
       "dropped"},
      {"trailing piece of a scan file",
       [](const std::string& bbs) {
         ByteVec scan = ReadFile(bbs + "data/fb0002.scn");
         scan.push_back(1);
         WriteFile(bbs + "data/fb0002.scn", scan);
       },
       "data/fb0002.scn: a trailing piece of 1 byte, shorter than one record of 5, would be "
       "dropped"},
      {"missing base directory",
       [](const std::string& bbs) { std::filesystem::remove_all(bbs + "msgs/mb0003"); },
       "base mb0003: its directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(bbs_);
    SetUp();
    c.spoil(bbs_);
    const RunResult r = Check();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("A run would drop or skip:\n"), std::string::npos) << r.out;
    const std::string full = std::string(c.expected).rfind("base ", 0) == 0
                                 ? "  " + c.expected
                                 : "  " + bbs_ + c.expected;
    EXPECT_NE(r.out.find(full), std::string::npos) << r.out;
    EXPECT_EQ(LastLine(r.out),
              "A run would go through, dropping or skipping what is listed above.");
    EXPECT_EQ(Run().status, 0);
  }
}

TEST_F(CheckTest, WhatARunWouldRefuseEndsWithStatusOne) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& bbs);
    std::string expected;
    std::string also = "";  // a line of what the stages before would drop
  };
  const Case cases[] = {
      {"no users.dat",
       [](const std::string& bbs) { std::filesystem::remove(bbs + "data/users.dat"); },
       "data/users.dat does not exist: the scan conversion would fail",
       "data/users.dat does not exist: every lastread pointer would be set to -1, no user"},
      {"unopenable servers.dat",
       [](const std::string& bbs) {
         std::filesystem::remove(bbs + "data/servers.dat");
         MakeDir(bbs + "data/servers.dat");
       },
       "data/servers.dat cannot be opened: its conversion would fail"},
      {"missing theme.dat",
       [](const std::string& bbs) { std::filesystem::remove(bbs + "data/theme.dat"); },
       "data/theme.dat does not exist: a run would end at version 1.12 A3"},
      {"unopenable lastread file",
       [](const std::string& bbs) {
         std::filesystem::remove(bbs + "msgs/mb0002/mb0002.jlr");
         MakeDir(bbs + "msgs/mb0002/mb0002.jlr");
       },
       "msgs/mb0002/mb0002.jlr cannot be opened: the lastread conversion would fail"},
      {"unopenable scan file",
       [](const std::string& bbs) {
         std::filesystem::remove(bbs + "data/fb0001.scn");
         MakeDir(bbs + "data/fb0001.scn");
       },
       "data/fb0001.scn cannot be opened: the scan conversion would fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(bbs_);
    SetUp();
    c.spoil(bbs_);
    const RunResult r = Check();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("A run would fail or refuse:\n  " + bbs_ + c.expected), std::string::npos)
        << r.out;
    if (!c.also.empty()) {
      EXPECT_NE(r.out.find("A run would drop or skip:\n  " + bbs_ + c.also), std::string::npos)
          << r.out;
    }
    EXPECT_NE(r.out.find("(a run would stop here: the stages after this one would not run)"),
              std::string::npos);
    EXPECT_EQ(LastLine(r.out), "A run would not go through.");
    const RunResult run = Run();
    EXPECT_EQ(run.out.find("Updating Base configuration to 1.12 : Success\nUpdating User records "
                           "to 1.12 : Success\nUpdating File Base records to 1.12 : Success\n"
                           "Updating Message Base records to 1.12 : Success\nUpdating Server "
                           "records to 1.12 : Success\nUpdating Event records to 1.12 : Success"),
              std::string::npos)
        << "the run went through where the check said it would not:\n"
        << run.out;
  }
}

// The part of a report that describes the stages and what they would drop or refuse, without
// what a run would do before them.
std::string StagesPart(std::string out) {
  const std::string first = "Before its stages, a run would:\n";
  if (const size_t at = out.find(first); at != std::string::npos) {
    size_t end = at + first.size();
    while (out.compare(end, 2, "  ") == 0) end = out.find('\n', end) + 1;
    out.erase(at, end - at);
  }
  const size_t from = out.find("A run would perform these stages");
  // The estimate's measured rate differs from one check to the next.
  const size_t to = out.find("A run would take ");
  if (from == std::string::npos || to == std::string::npos) return "";
  return out.substr(from, to - from);
}

TEST_F(CheckTest, AfterAKilledRunItSeesTheFilesAsTheRestoreLeavesThem) {
  BringTo("1.12 A19");
  const RunResult before = Check();
  ASSERT_EQ(before.status, 0) << before.out;

  // Killed in the middle of the scan stage: every message base has its new scan file written
  // beside the old one (they are put in place together once all are on disk), the first file
  // base's is being written.
  const std::string marker = tmp_ / "paused";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(bbs_.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setenv("UPGRADE_PAUSE_ON", "fb0001.newscn", 1);
    setenv("UPGRADE_PAUSE_FILE", marker.c_str(), 1);
    execl(kHooked.c_str(), kHooked.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 2000 && !Exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Exists(marker));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(Exists(D("upgrade.jnl")));
  ASSERT_EQ(SizeOf(bbs_ + "msgs/mb0001/mb0001.newscn"), SizeOf(D("users.dat")) / 1536 * 6)
      << "the killed run had written the message bases' new scan files";

  const RunResult after = Check();
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("An earlier run stopped during the stage from 1.12 A19: a run would "
                           "first put\nits files back."),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("Before its stages, a run would:\n  restore the files of the stage "
                           "from 1.12 A19, which an earlier run left unfinished, from " +
                           D("upgrade.jnl")),
            std::string::npos)
      << after.out;
  // What a run does first is told first.
  EXPECT_LT(after.out.find("Before its stages, a run would:"),
            after.out.find("A run would perform these stages"));
  // What the run finds once the files are back is what it would have found before the kill.
  EXPECT_EQ(StagesPart(after.out), StagesPart(before.out));
  EXPECT_NE(StagesPart(after.out), "");

  const RunResult run = Run();
  EXPECT_NE(run.out.find("An earlier run stopped during a stage"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Complete!"), std::string::npos);
  EXPECT_EQ(SizeOf(bbs_ + "msgs/mb0001/mb0001.scn"), SizeOf(D("users.dat")) / 1536 * 6);
}

TEST_F(CheckTest, ARunInProgressIsReportedAndTheLockLetGo) {
  const int dir = open(bbs_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0);
  const RunResult held = Check();
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, kBanner +
                          "Another upgrade is running in this directory: wait until it has ended\n"
                          "\nA run would refuse to start: another run is in progress in this "
                          "directory: wait until it has ended.\n");
  {
    ScopedChdir in(bbs_);
    const auto run = testing::RunProgramStreams(kBinary);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "upgrade: another run is in progress in this directory: wait until it has ended\n");
  }
  close(dir);

  // The check itself keeps no lock: a run right after it gets one.
  EXPECT_EQ(Check().status, 0);
  const int again = open(bbs_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
  close(again);
}

// The program run as an unprivileged user in the installation: its exit status, standard output
// and standard error.
testing::Ended RunAsNobody(const std::string& dir, const char* arg) {
  testing::Ended ended;
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return ended;
  const pid_t pid = fork();
  if (pid < 0) return ended;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    const uid_t nobody = 65534;
    if (chdir(dir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
        setuid(nobody) != 0) {
      _exit(126);
    }
    execl(kBinary.c_str(), kBinary.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  testing::Drain(out[0], &ended.out, err[0], &ended.err);
  int status = 0;
  waitpid(pid, &status, 0);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// The check as a user who may read the installation and write farlon.dat but nothing else: it
// still describes every stage as root's check does, names the files that user could not write,
// and says that a run by that user would not go through.
TEST_F(CheckTest, WorksForAUserWhoMayOnlyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((bbs_ + "farlon.dat").c_str(), 0666), 0);
  const RunResult as_root = Check();
  ASSERT_EQ(as_root.status, 0) << as_root.out;

  const auto before = SnapshotTree(bbs_);
  const testing::Ended check = RunAsNobody(bbs_, "--check");
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(SnapshotTree(bbs_), before);
  for (const std::string& line : Lines(check.out)) {
    EXPECT_LE(line.size(), testing::kReportColumns);
  }
  const std::string out = testing::Unwrapped(check.out);

  EXPECT_EQ(out.find("Error opening FARLON.DAT"), std::string::npos) << out;
  // The base files are read for the journal's list as by root.
  EXPECT_EQ(out.find("UNABLE TO READ"), std::string::npos) << out;
  // The first stage described, where the user's run would stop.
  const std::string first = "From 1.10 A11 to 1.12 A3:\n  lastread pointers";
  ASSERT_NE(as_root.out.find(first), std::string::npos);
  EXPECT_NE(out.find(first), std::string::npos) << out;
  EXPECT_NE(out.find("(a run would stop here"), std::string::npos) << out;
  const size_t listed = out.find("The running user, uid 65534");
  ASSERT_NE(listed, std::string::npos) << out;
  const std::string unwritable = out.substr(listed);
  for (const std::string& path : {D(""), D("mbases.dat"), D("groups_g.dat"), D("fbases.dat")}) {
    EXPECT_NE(unwritable.find("\n  " + path + "\n"), std::string::npos) << path;
  }
  EXPECT_EQ(unwritable.find("\n  farlon.dat\n"), std::string::npos);
  EXPECT_EQ(LastLine(out), "A run would not go through.");
}

// A base whose directory this user cannot reach (a directory above it that only root may search)
// is named with the reason as one that a run would fail on, never as a missing directory.
TEST_F(CheckTest, ABaseDirectoryThatCannotBeReachedIsNoMissingOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(bbs_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((bbs_ + "farlon.dat").c_str(), 0666), 0);
  // Every data file this user may write, so that the check goes on to the bases' directories.
  ASSERT_EQ(chmod(D("").c_str(), 0777), 0);
  for (const auto& entry : std::filesystem::directory_iterator(D(""))) {
    ASSERT_EQ(chmod(entry.path().c_str(), 0666), 0);
  }
  ASSERT_EQ(chmod((bbs_ + "msgs").c_str(), 0700), 0);
  const testing::Ended check = RunAsNobody(bbs_, "--check");
  EXPECT_EQ(check.status, 1);
  const std::string out = testing::Unwrapped(check.out);
  EXPECT_NE(out.find("msgs/mb0001/ cannot be reached (Permission denied): a run would fail"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("does not exist"), std::string::npos) << out;
}

// A user who may not write farlon.dat: the run refuses to start with the system's reason on
// standard error, and the check says that it would, with the same reason, in place of the stages.
TEST_F(CheckTest, ARunThatCouldNotOpenTheConfigurationForWritingWouldRefuseToStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((bbs_ + "farlon.dat").c_str(), 0644), 0);
  const auto before = SnapshotTree(bbs_);
  const std::string why = "cannot open farlon.dat for reading and writing: Permission denied";

  const testing::Ended run = RunAsNobody(bbs_, nullptr);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner + "Error opening FARLON.DAT run this in root Farlon directory\n");
  EXPECT_EQ(run.err, "upgrade: " + why + "\n");

  const testing::Ended check = RunAsNobody(bbs_, "--check");
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out.find("A run would perform"), std::string::npos) << check.out;
  EXPECT_EQ(testing::Unwrapped(check.out).substr(kBanner.size()),
            VersionLines("1.10 A11") + "\nA run would refuse to start: " + why + ".\n");
  EXPECT_EQ(SnapshotTree(bbs_), before);
}

// A data directory that exists but that the user may not reach (a directory above it that the
// user may not search) is named with the system's reason, never called missing.
TEST_F(CheckTest, ADataDirectoryThatCannotBeReachedIsNamedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(bbs_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((bbs_ + "farlon.dat").c_str(), 0666), 0);
  // The data directory lies under one that only root may search.
  ASSERT_EQ(chmod(D("").c_str(), 0700), 0);
  ASSERT_EQ(rename(D("").c_str(), (tmp_.path() + "hidden").c_str()), 0);
  ASSERT_EQ(mkdir((tmp_.path() + "locked").c_str(), 0700), 0);
  ASSERT_EQ(rename((tmp_.path() + "hidden").c_str(), (tmp_.path() + "locked/data").c_str()), 0);
  const std::string data = tmp_.path() + "locked/data/";
  // DataPath: a length byte and 80 characters at offset 98.
  ByteVec config = ReadFile(bbs_ + "farlon.dat");
  ASSERT_LE(data.size(), 80u);
  std::fill(config.begin() + 98, config.begin() + 98 + 81, uint8_t{0});
  config[98] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), config.begin() + 99);
  WriteFile(bbs_ + "farlon.dat", config);
  const auto before = SnapshotTree(bbs_);
  const std::string why = "cannot reach the data directory " + data + ": Permission denied";

  const testing::Ended run = RunAsNobody(bbs_, nullptr);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Data directory " + data + " cannot be reached: Permission denied"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("does not exist"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "upgrade: " + why + "\n");
  const testing::Ended check = RunAsNobody(bbs_, "--check");
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(
      testing::Unwrapped(check.out).ends_with("\nA run would refuse to start: " + why + ".\n"))
      << check.out;
  EXPECT_EQ(SnapshotTree(bbs_), before);
}

TEST(CheckRefusals, ARunThatWouldNotStart) {
  TempDir dir;
  MakeDir("data");
  struct Case {
    const char* what;
    ByteVec config;
    std::string lines;  // what follows the banner
  };
  ByteVec short_config = MakeConfig("1.10 A11", dir / "data/");
  short_config.resize(5000);
  const Case cases[] = {
      {"short farlon.dat", short_config,
       "FARLON.DAT is too short: it holds 5000 bytes of the 5282 of a configuration record\n\n"
       "A run would refuse to start: farlon.dat is too short: it holds 5000 bytes of the 5282 "
       "of a configuration record.\n"},
      {"DataPath names no directory", MakeConfig("1.10 A11", dir / "nowhere/"),
       VersionLines("1.10 A11") + "Data directory " + dir.path() +
           "nowhere/ does not exist: check DataPath in FARLON.DAT\n\n"
           "A run would refuse to start: the data directory " +
           dir.path() + "nowhere/ does not exist.\n"},
      {"version outside the chain", MakeConfig("1.12 a40", dir / "data/"),
       VersionLines("1.12 a40") +
           "The stored version is none that this program converts from: a run would convert\n"
           "nothing and leave every file as it is.\n\nA run would not go through.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("farlon.dat", c.config);
    const auto before = SnapshotTree(dir.path());
    const RunResult r = RunProgram(kBinary, {"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::Unwrapped(r.out), kBanner + c.lines);
    EXPECT_EQ(SnapshotTree(dir.path()), before);
  }
  // A journal that is not one the program wrote stops a run before anything changes.
  WriteFile("farlon.dat", MakeConfig("1.12 A19", dir / "data/"));
  WriteFile("data/upgrade.jnl", {'n', 'o', 't', '\n'});
  {
    const auto before = SnapshotTree(dir.path());
    const RunResult r = RunProgram(kBinary, {"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::Unwrapped(r.out),
              kBanner + VersionLines("1.12 A19") + "DAMAGED UNDO JOURNAL " + dir.path() +
                  "data/upgrade.jnl: restore the data files from a backup\n\n"
                  "A run would refuse to start: the undo journal " +
                  dir.path() + "data/upgrade.jnl cannot be used.\n");
    EXPECT_EQ(SnapshotTree(dir.path()), before);
  }
  std::filesystem::remove("data/upgrade.jnl");

  std::filesystem::remove("farlon.dat");
  const RunResult none = RunProgram(kBinary, {"--check"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(testing::Unwrapped(none.out),
            kBanner +
                "Error opening FARLON.DAT run this in root Farlon directory\n\n"
                "A run would refuse to start: cannot open farlon.dat for reading: No such file "
                "or directory.\n");
  EXPECT_FALSE(Exists("farlon.dat"));
}

}  // namespace
}  // namespace upgrade
