// The built program going back through its kept data on a generated installation: a file
// changed since the run refuses the undo and changes nothing, --force goes back all the same;
// whatever is planted at or inside "upgrade.kept", or a forged list, refuses --undo and --forget
// and touches nothing; the owners, modes and times of a board's own files come back as root put
// them back; a run killed at seeded instants is gone back from all the same, and so is an undo
// ended at any of its operations; --forget lets go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/testing/hooked_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Ended;
using testing::Inventory;
using testing::kCrashStatus;
using testing::kLatest;
using testing::PutBack;
using testing::ReadFile;
using testing::RunWith;
using testing::StoredVersion;
using testing::TakeInventory;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;

// The user the board's files belong to; the tests run as root, who converts them.
constexpr uid_t kBoardUser = 65534;
constexpr gid_t kBoardGroup = 65534;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Text(const ByteVec& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The list with the text `from` (a whole line) replaced by `to`.
void EditList(const std::string& from, const std::string& to) {
  const std::string list = "data/upgrade.kept/list";
  std::string text = Text(ReadFile(list));
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in\n" << text;
  text.replace(at, from.size(), to);
  fs::remove(list);
  WriteFile(list, ByteVec(text.begin(), text.end()));
  ASSERT_EQ(chmod(list.c_str(), 0600), 0);
}

// A path as the list records it: tag, length, ':', the path's bytes.
std::string Entry(const std::string& tag, const std::string& path) {
  return tag + " " + std::to_string(path.size()) + ":" + path + "\n";
}

class KeptOnDisk : public testing::FreshInstallation {
 protected:
  void SetUp() override {
    FreshInstallation::SetUp();
    root_ = fs::current_path().string() + "/";
    outside_ = dir_.path() + "outside/";
    fs::create_directories(outside_);
  }

  // The run that keeps the old data; `before_` is the installation before it.
  void Convert() {
    before_ = TakeInventory();
    const Ended run = RunWith(kBinary, {});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(fs::exists("data/upgrade.kept/list"));
  }

  std::string root_;
  std::string outside_;
  Inventory before_;
};

TEST_F(KeptOnDisk, AChangedFileRefusesTheUndoAndForceGoesBackAllTheSame) {
  Convert();
  // The board ran and wrote to the user file and a lastread file.
  const ByteVec users = ReadFile("data/users.dat");
  WriteFile("data/users.dat", ByteVec(users.begin(), users.end() - 1));
  const std::string lastread = "msgs/mb0001/mb0001.jlr";
  ASSERT_TRUE(fs::exists(lastread));
  ByteVec pointers = ReadFile(lastread);
  pointers.at(0) ^= 1;
  WriteFile(lastread, pointers);
  const Inventory changed = TakeInventory();

  const Ended refused = RunWith(kBinary, {"--undo"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Holds(refused.out, "CHANGED SINCE IT WAS CONVERTED: " + root_ + "data/users.dat"))
      << refused.out;
  EXPECT_TRUE(Holds(refused.out, "CHANGED SINCE IT WAS CONVERTED: " + root_ + lastread))
      << refused.out;
  EXPECT_TRUE(Holds(refused.err, "2 files have changed")) << refused.err;
  EXPECT_TRUE(Holds(refused.err, "'upgrade --undo --force'")) << refused.err;
  EXPECT_EQ(TakeInventory(), changed);
  // The dry run says so too.
  const Ended check = RunWith(kBinary, {"--check"});
  EXPECT_TRUE(Holds(testing::Unwrapped(check.out), "--undo' would refuse")) << check.out;

  const Ended forced = RunWith(kBinary, {"--undo", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(Holds(forced.err, "--force")) << forced.err;
  EXPECT_EQ(TakeInventory(), before_);
}

// Files of the board's user, with the modes a board gives them, converted by root: the undo
// gives each back with its owner, group, mode and time; the kept files keep them meanwhile.
TEST_F(KeptOnDisk, TheBoardsOwnersModesAndTimesComeBackWhenRootGoesBack) {
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    ASSERT_EQ(lchown(e.path().c_str(), kBoardUser, kBoardGroup), 0);
    const std::string ext = e.path().extension().string();
    const mode_t mode = e.is_directory() ? 0770
                        : ext == ".jlr"  ? 0664
                        : ext == ".scn"  ? 0600
                                         : 0640;
    ASSERT_EQ(chmod(e.path().c_str(), mode), 0);
  }
  Convert();
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator("data/upgrade.kept")) {
    if (e.path().filename() == "list") continue;
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBoardUser) << e.path();
    EXPECT_EQ(st.st_gid, kBoardGroup) << e.path();
    ++kept;
  }
  EXPECT_GT(kept, 5u);
  const Ended undo = RunWith(kBinary, {"--undo"});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(TakeInventory(), before_);
}

// Whatever stands at "upgrade.kept" that this program did not make there: a run that would keep
// data there refuses to start, and --undo and --forget refuse, changing nothing, inside the
// installation or outside it.
TEST_F(KeptOnDisk, WhatIsPlantedAtTheKeptNameRefusesAndTouchesNothing) {
  const std::string kept = "data/upgrade.kept";
  struct Plant {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const Plant plants[] = {
      {"a link to a directory outside",
       [&] {
         fs::create_directories(outside_ + "dir");
         WriteFile(outside_ + "dir/list", {'x'});
         fs::create_directory_symlink(outside_ + "dir", kept);
       },
       "it is not a directory"},
      {"a file", [&] { WriteFile(kept, {'x'}); }, "it is not a directory"},
      {"a directory of another user",
       [&] {
         fs::create_directories(kept);
         ASSERT_EQ(chown(kept.c_str(), kBoardUser, kBoardGroup), 0);
       },
       "it belongs to uid 65534"},
      {"a directory others may write",
       [&] {
         fs::create_directories(kept);
         ASSERT_EQ(chmod(kept.c_str(), 0777), 0);
       },
       "others may write it"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    testing::Restore(start_);
    fs::remove_all(kept);
    p.plant();
    const Inventory planted = TakeInventory();
    const Inventory outside = TakeInventory(outside_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--undo"}, {"--forget"}}) {
      const Ended run = RunWith(kBinary, args);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_TRUE(Holds(run.out, "UNUSABLE KEPT DATA")) << run.out;
      EXPECT_TRUE(Holds(run.err, p.why)) << run.err;
      EXPECT_EQ(TakeInventory(), planted);
      EXPECT_EQ(TakeInventory(outside_), outside);
    }
    // A run without keeping goes on: the name is not its business.
    if (std::string(p.name) == "a file") {
      const Ended run = RunWith(kBinary, {"--no-keep"});
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(StoredVersion(), kLatest);
    }
    fs::remove_all(kept);
  }
}

// A kept file or list that is no longer what the run made, and a forged list: --undo and
// --forget refuse, changing nothing, and the files outside the installation that a forged list
// names are never touched.
TEST_F(KeptOnDisk, APlantedKeptFileOrAForgedListRefusesAndTouchesNothing) {
  Convert();
  const std::string victim = outside_ + "victim.dat";
  WriteFile(victim, {'v', 'i', 'c', 't', 'i', 'm'});
  const std::string kept_users = "data/upgrade.kept/users.dat";
  ASSERT_TRUE(fs::exists(kept_users));
  const std::string created = root_ + "data/fb0001.dfx";
  ASSERT_TRUE(fs::exists(created));
  struct Forgery {
    const char* name;
    std::function<void()> forge;
    const char* why;
  };
  const Forgery forgeries[] = {
      {"a kept file swapped for a link",
       [&] {
         fs::rename(kept_users, outside_ + "moved");
         fs::create_symlink(victim, kept_users);
       },
       "is a symbolic link"},
      {"a kept file swapped for another with its bytes",
       [&] {
         const ByteVec bytes = ReadFile(kept_users);
         fs::rename(kept_users, outside_ + "moved");
         WriteFile(kept_users, bytes);
       },
       "is no longer the file that was kept"},
      {"the list given to another user",
       [&] { ASSERT_EQ(chown("data/upgrade.kept/list", kBoardUser, kBoardGroup), 0); },
       "belongs to uid 65534"},
      {"the list a link",
       [&] {
         fs::rename("data/upgrade.kept/list", outside_ + "list");
         fs::create_symlink(outside_ + "list", "data/upgrade.kept/list");
       },
       "is a symbolic link"},
      {"a created file outside the installation",
       [&] { EditList(Entry("M", created), Entry("M", victim)); },
       "which is no file of this installation"},
      {"a created file through '..'",
       [&] { EditList(Entry("M", created), Entry("M", root_ + "data/../../outside/victim.dat")); },
       "which is no file of this installation"},
      {"a created file that is the log of runs",
       [&] { EditList(Entry("M", created), Entry("M", root_ + "data/upgrade.log")); },
       "which is no file of this installation"},
      {"a kept name outside the kept directory",
       [&] { EditList("name 9:users.dat\n", Entry("name", "../../outside/victim.dat")); },
       "as a kept file"},
      {"a damaged list", [&] { EditList("end ", "END "); }, "is damaged"},
  };
  const std::string saved = dir_.path() + "saved";
  fs::copy(".", saved, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    // The converted installation with its kept data, the same files again.
    fs::remove_all(outside_ + "moved");
    fs::remove_all(outside_ + "list");
    PutBack(saved);
    f.forge();
    const Inventory forged = TakeInventory();
    const Inventory outside = TakeInventory(outside_);
    for (const char* command : {"--undo", "--forget"}) {
      const Ended run = RunWith(kBinary, {command});
      EXPECT_EQ(run.status, 1) << command << run.out << run.err;
      EXPECT_TRUE(Holds(run.out, "UNUSABLE KEPT DATA")) << run.out;
      EXPECT_TRUE(Holds(run.err, f.why)) << run.err;
      EXPECT_EQ(TakeInventory(), forged) << command;
      EXPECT_EQ(TakeInventory(outside_), outside) << command;
      // The log of runs, which the inventory leaves out, is there still.
      EXPECT_TRUE(fs::is_regular_file("data/upgrade.log")) << command;
    }
  }
}

// Killed (the hooked build ends itself at its Nth file operation) at seeded instants of a run: an
// undo afterwards finds the installation as it was before the run, whether the run had kept
// anything yet or not.
TEST_F(KeptOnDisk, AfterARunKilledAnywhereTheUndoGivesBackTheInstallation) {
  before_ = TakeInventory();
  // How many operations a whole run makes.
  const Ended whole = RunWith(kHooked, {}, {{"UPGRADE_CRASH_AT", "1000000000"}});
  ASSERT_EQ(whole.status, 0) << whole.out;
  const Ended counted = RunWith(kBinary, {"--undo"});
  ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
  ASSERT_EQ(TakeInventory(), before_);
  std::mt19937 random(21);
  uint64_t undone = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t n = 1 + random() % 4000;
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    const Ended killed = RunWith(kHooked, {}, {{"UPGRADE_CRASH_AT", std::to_string(n)}});
    ASSERT_TRUE(killed.status == kCrashStatus || killed.status == 0) << killed.out;
    const Ended undo = RunWith(kBinary, {"--undo"});
    if (undo.status == 0) {
      ++undone;
    } else {
      // Killed before the first stage kept anything: the restore of that stage is all.
      EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
      EXPECT_TRUE(Holds(undo.out, "No earlier data is kept")) << undo.out;
    }
    EXPECT_EQ(TakeInventory(), before_) << killed.out << undo.out << undo.err;
  }
  EXPECT_GT(undone, 3u);
}

// The undo ended abruptly at each of its operations in turn (the hooked build, as a kill -9 or
// a crash; the window between its commit and its end is a few operations wide): every write it
// made stays on disk. Then an undo gives back the installation before
// the run, or (every other crash) a plain run finds the converted data, whether it put the cut
// undo back or, the undo having committed, finished it and converted the data again.
TEST_F(KeptOnDisk, AnUndoEndedAtAnyOperationIsMadeGoodByTheNextUndoOrRun) {
  Convert();
  const testing::Tree converted = testing::Masked(testing::Snapshot());
  const std::string pristine = dir_.path() + "pristine";
  fs::copy(".", pristine, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  uint64_t crashes = 0;
  uint64_t put_back = 0;
  uint64_t finished = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("undo ended at operation " + std::to_string(n));
    PutBack(pristine);
    const Ended crashed = RunWith(kHooked, {"--undo"}, {{"UPGRADE_CRASH_AT", std::to_string(n)}});
    if (crashed.status != kCrashStatus) {
      // Past the last operation: the undo ran to its end.
      EXPECT_EQ(crashed.status, 0) << crashed.out << crashed.err;
      EXPECT_EQ(TakeInventory(), before_);
      break;
    }
    ++crashes;
    if (n % 2 == 1) {
      const Ended undo = RunWith(kBinary, {"--undo"});
      put_back += Holds(undo.out, "An earlier undo stopped") ? 1 : 0;
      finished += Holds(undo.out, "An earlier undo had put the data back") ? 1 : 0;
      EXPECT_TRUE(undo.status == 0 || (undo.status == 1 && Holds(undo.out, "No earlier data")))
          << crashed.out << undo.out << undo.err;
      EXPECT_EQ(TakeInventory(), before_) << crashed.out << undo.out << undo.err;
    } else {
      const Ended run = RunWith(kBinary, {});
      EXPECT_EQ(run.status, 0) << crashed.out << run.out << run.err;
      EXPECT_EQ(StoredVersion(), kLatest);
      EXPECT_EQ(testing::Differences(testing::Masked(testing::Snapshot()), converted), "")
          << crashed.out << run.out;
    }
    if (::testing::Test::HasFailure()) return;
    ASSERT_LT(n, 20000u);
  }
  EXPECT_GT(crashes, 20u);
  // Some crashes left an undo to put back, some one that had committed.
  EXPECT_GT(put_back, 0u);
  EXPECT_GT(finished, 0u);
}

TEST_F(KeptOnDisk, ForgetRemovesTheKeptDataAndTheUndoHasNothingLeft) {
  Convert();
  const Inventory all = TakeInventory();
  const Ended forget = RunWith(kBinary, {"--forget"});
  EXPECT_EQ(forget.status, 0) << forget.out << forget.err;
  EXPECT_TRUE(Holds(forget.out, "The kept data of version 1.10 A11 was removed")) << forget.out;
  EXPECT_FALSE(fs::exists("data/upgrade.kept"));
  Inventory without = all;
  std::erase_if(without, [](const auto& e) { return e.first.starts_with("data/upgrade.kept"); });
  EXPECT_EQ(TakeInventory(), without);
  const Ended up_to_date = RunWith(kBinary, {});
  EXPECT_EQ(up_to_date.status, 0);
  EXPECT_EQ(up_to_date.err, "");
  for (const char* command : {"--undo", "--forget"}) {
    const Ended none = RunWith(kBinary, {command});
    EXPECT_EQ(none.status, 1) << command;
    EXPECT_TRUE(Holds(none.out, "No earlier data is kept")) << none.out;
  }
}

TEST(KeptOptions, TheUndoOptionsStandAloneOrTogetherAndNoKeepGoesWithTheWord) {
  testing::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--force"},
                                                {"--undo", "--check"},
                                                {"--forget", "--undo"},
                                                {"--no-keep", "--undo"},
                                                {"PASSWORD", "--no-keep"},
                                                {"--undo", "PASSWORD"}}) {
    const Ended r = RunWith(kBinary, wrong);
    EXPECT_EQ(r.status, 2) << wrong[0] << " " << r.err;
    EXPECT_EQ(r.out, "");
  }
  const Ended only = RunWith(kBinary, {"--force"});
  EXPECT_TRUE(Holds(only.err, "'--force' is given only with '--undo'")) << only.err;
  // Accepted: each reaches the installation (there is none here).
  for (const std::vector<std::string>& right : {std::vector<std::string>{"--undo", "--force"},
                                                {"--force", "--undo"},
                                                {"--forget"},
                                                {"--no-keep", "PASSWORD"},
                                                {"--no-keep"}}) {
    const Ended r = RunWith(kBinary, right);
    EXPECT_EQ(r.status, 1) << right[0] << " " << r.err;
    EXPECT_TRUE(Holds(r.out, "Error opening FARLON.DAT")) << r.out;
  }
}

}  // namespace
}  // namespace upgrade
