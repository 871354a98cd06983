// The built program against undo journals it did not write, base directories that went away
// under a stage, and backups that a killed run left behind, on a generated installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Child;
using testing::Differences;
using testing::Ended;
using testing::Exists;
using testing::kClosing;
using testing::kLatest;
using testing::kRecovered;
using testing::Masked;
using testing::ReadFile;
using testing::RunWith;
using testing::Snapshot;
using testing::SnapshotTree;
using testing::Start;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;
using testing::Wait;
using testing::WaitForFile;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;
const std::string kRefusedCheck = "A run would refuse to start: the undo journal cannot be used.\n";

ByteVec Bytes(const std::string& text) {
  return ByteVec(text.begin(), text.end());
}

std::string Text(const ByteVec& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A journal entry as the program writes one: tag, length, ':', the path's bytes.
std::string Entry(const std::string& tag, const std::string& path) {
  return tag + " " + std::to_string(path.size()) + ":" + path + "\n";
}

std::string JournalText(const std::string& entry, const std::vector<std::string>& lines) {
  std::string text = "upgrade undo journal 1\n" + Entry("entry", entry);
  for (const std::string& line : lines) text += line;
  return text + "end " + std::to_string(lines.size()) + "\n";
}

// The check breaks its long lines and indents what follows: the text as one line again.
std::string Unwrapped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      out += ' ';
      continue;
    }
    out += text[i];
  }
  return out;
}

bool HasBackups(const std::string& data) {
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("upgrade.undo.")) return true;
  }
  return false;
}

class Journals : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "bbs/";
    testing::MakeInstallation(root_);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // The generator names the data directory by its absolute path, as a sysop's farlon.dat does.
    const ByteVec cfg = ReadFile("farlon.dat");
    ASSERT_GE(cfg.size(), 99u + cfg[98]);
    data_ = std::string(cfg.begin() + 99, cfg.begin() + 99 + cfg[98]);
    ASSERT_EQ(data_, root_ + "data/");
    testing::MakeDir(dir_.path() + "outside");
    victim_ = dir_.path() + "outside/victim";
    WriteFile(victim_, Bytes("a file of someone else"));
  }

  TempDir dir_;
  std::string root_;
  std::string data_;
  std::string victim_;
};

// A journal planted in the data directory names files outside the installation, or the
// configuration as a file to remove, or keeps a "backup" that the program never made: the run
// refuses before it touches anything, and the check says why.
TEST_F(Journals, AJournalNamingOtherFilesIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::string journal;
    std::string planted_backup;  // bytes of data/upgrade.undo.1, or empty
    bool backup_is_link = false;
    std::string named;  // the part of the refusal that names the offending entry
  };
  testing::MakeDir(root_ + "keep");
  WriteFile(root_ + "keep/victim", Bytes("kept by the sysop"));
  const std::string users = data_ + "users.dat";
  const Case cases[] = {
      {"absolute path outside", JournalText("1.10 A11", {Entry("N", victim_)}), "", false,
       "it names " + victim_},
      {"relative path outside", JournalText("1.10 A11", {Entry("N", "../outside/victim")}), "",
       false, "it names ../outside/victim"},
      {"relative path in the root", JournalText("1.10 A11", {Entry("N", "keep/victim")}), "", false,
       "it names keep/victim"},
      {"a step up from the data directory",
       JournalText("1.10 A11", {Entry("N", data_ + "../keep/victim")}), "", false,
       "it names " + data_ + "../keep/victim"},
      {"a path holding NUL",
       JournalText("1.10 A11", {Entry("N", users + std::string(1, '\0') + "x")}), "", false,
       "it names " + users + "?x"},
      {"a backup over a file outside", JournalText("1.10 A11", {Entry("B", victim_)}),
       "planted content", false, "it names " + victim_},
      {"farlon.dat as a file to remove", JournalText("1.10 A11", {Entry("N", "farlon.dat")}), "",
       false, "it names farlon.dat"},
      {"a backup that is a symbolic link", JournalText("1.10 A11", {Entry("B", users)}), "", true,
       "its backup " + data_ + "upgrade.undo.1 is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(data_ + "upgrade.jnl", Bytes(c.journal));
    if (!c.planted_backup.empty()) WriteFile(data_ + "upgrade.undo.1", Bytes(c.planted_backup));
    if (c.backup_is_link) {
      ASSERT_EQ(symlink(victim_.c_str(), (data_ + "upgrade.undo.1").c_str()), 0);
    }
    const testing::TreeSnapshot before = SnapshotTree(dir_.path());
    const std::string refusal = "UNUSABLE UNDO JOURNAL " + data_ + "upgrade.jnl: " + c.named;

    const Ended run = RunWith(kBinary, {});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(refusal), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kRecovered), std::string::npos);
    EXPECT_EQ(SnapshotTree(dir_.path()), before);

    const Ended check = RunWith(kBinary, {"--check"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(Unwrapped(check.out).find(refusal), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("DAMAGED"), std::string::npos);
    EXPECT_TRUE(check.out.ends_with(kRefusedCheck)) << check.out;
    EXPECT_EQ(SnapshotTree(dir_.path()), before);

    EXPECT_EQ(ReadFile(victim_), Bytes("a file of someone else"));
    fs::remove(data_ + "upgrade.jnl");
    fs::remove(data_ + "upgrade.undo.1");
  }
  EXPECT_EQ(ReadFile(root_ + "keep/victim"), Bytes("kept by the sysop"));
  EXPECT_EQ(StoredVersion(), "1.10 A11");
}

// A message base's directory that no longer exists, or that is a file, when a run killed inside
// the first stage is put back: the restore completes, the run goes on to convert everything, as a
// run that was never killed does on the same installation.
TEST_F(Journals, ARestoreCompletesWhenABaseDirectoryIsGone) {
  const Tree start = Snapshot();
  const std::string base = root_ + "msgs/mb0002";
  ASSERT_TRUE(fs::is_directory(base));
  struct Case {
    const char* name;
    bool file_in_place;
  };
  for (const Case& c : {Case{"gone", false}, Case{"a file in its place", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directory(base);
    testing::Restore(start);
    fs::remove_all(base);
    if (c.file_in_place) WriteFile(base, Bytes("not a directory"));
    const Tree broken = Snapshot();
    ASSERT_EQ(RunWith(kBinary, {}).status, 0);
    const Tree reference = Masked(Snapshot());
    testing::Restore(broken);

    const std::string marker = dir_.path() + "paused";
    fs::remove(marker);
    const Child first = Start(
        kHooked, {}, {{"UPGRADE_PAUSE_ON", "newgroups.temp"}, {"UPGRADE_PAUSE_FILE", marker}});
    ASSERT_TRUE(WaitForFile(marker));
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    Wait(first);
    // The killed stage's journal names the lastread file of the base that is gone.
    ASSERT_TRUE(Exists(data_ + "upgrade.jnl"));
    ASSERT_NE(Text(ReadFile(data_ + "upgrade.jnl")).find(base + "/mb0002.jlr"), std::string::npos);
    ASSERT_EQ(StoredVersion(), "1.10 A11");

    const Ended next = RunWith(kBinary, {});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(kRecovered), std::string::npos) << next.out;
    EXPECT_EQ(next.out.find("UNABLE TO RESTORE"), std::string::npos) << next.out;
    EXPECT_TRUE(next.out.ends_with(kClosing)) << next.out;
    EXPECT_EQ(StoredVersion(), kLatest);
    EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
    EXPECT_FALSE(Exists(data_ + "upgrade.jnl"));
    EXPECT_FALSE(HasBackups(data_));
    fs::remove_all(base);
  }
}

// A password run killed after it kept users.dat and before its journal was on disk leaves a
// second name of the whole user file; the next run, whatever it does, removes it.
TEST_F(Journals, ABackupThatNoJournalListsIsRemovedByTheNextRun) {
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  ASSERT_EQ(StoredVersion(), kLatest);
  const Tree converted = Snapshot();
  const std::string backup = data_ + "upgrade.undo.1";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"PASSWORD"}}) {
    SCOPED_TRACE(args.empty() ? "a plain run" : "the password word");
    testing::Restore(converted);
    const std::string marker = dir_.path() + "paused";
    fs::remove(marker);
    const Child killed =
        Start(kHooked, {"PASSWORD"},
              {{"UPGRADE_PAUSE_ON", "upgrade.jnl.tmp"}, {"UPGRADE_PAUSE_FILE", marker}});
    ASSERT_TRUE(WaitForFile(marker));
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    Wait(killed);
    // The backup is there, a second name of users.dat, and no journal lists it.
    struct stat kept = {};
    struct stat users = {};
    ASSERT_EQ(stat(backup.c_str(), &kept), 0);
    ASSERT_EQ(stat((data_ + "users.dat").c_str(), &users), 0);
    ASSERT_EQ(kept.st_ino, users.st_ino);
    ASSERT_FALSE(Exists(data_ + "upgrade.jnl"));

    const Ended next = RunWith(kBinary, args);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_FALSE(Exists(backup));
    EXPECT_FALSE(HasBackups(data_));
    if (args.empty()) {
      EXPECT_NE(next.out.find("No actions to take"), std::string::npos) << next.out;
      EXPECT_EQ(Differences(Snapshot(), converted), "");
    }
  }
}

}  // namespace
}  // namespace upgrade
