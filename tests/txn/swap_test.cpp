// Another user who may write the data directory changes the tree between any two operations of
// a stage once its list is made and its journal written (a watcher of the journal's name wakes
// then): a listed lastread file swapped for a link to a file outside the installation, a base
// added whose files lie outside, a base directory swapped for a link to a directory outside.
// Nothing outside is created, written or removed; a stage that meets the change fails and is put
// back, or leaves its journal where the restore finds a name no longer holding the file it kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/file_system_wrapper.h"
#include "tests/testing/loop_step.h"
#include "tests/testing/swapping_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;
using testing::ByteVec;
using testing::Differences;
using testing::ReadFile;
using testing::Restore;
using testing::Snapshot;
using testing::StoredVersion;
using testing::Tree;
using testing::WriteFile;

// The journal's temporary, written once the stage's list is made.
constexpr const char* kJournalTemp = "upgrade.jnl.tmp";
constexpr size_t kMessageBaseSize = 640;
constexpr size_t kMessageBasePath = 157;
constexpr size_t kMessageBaseName = 116;

struct Attack {
  const char* name;
  // What the other user does; `outside` is a directory of theirs, outside the installation.
  void (*swap)(const std::string& outside);
  // The files the attack changes in the installation, which a restore need not put back: for a
  // directory moved away, also a temporary made in it before the move, which the restore looks
  // for by its name, under the link, and the next run makes anew.
  std::vector<std::string> changed;
  // The scan stage has the file it changes among its own (a lastread file is not).
  bool meets_scans;
};

const Attack kAttacks[] = {
    {"a lastread file swapped for a link",
     [](const std::string& outside) {
       fs::remove("msgs/mb0001/mb0001.jlr");
       fs::create_symlink(outside + "mb0001.jlr", "msgs/mb0001/mb0001.jlr");
     },
     {"msgs/mb0001/mb0001.jlr"},
     false},
    {"a base added with its files outside",
     [](const std::string& outside) {
       ByteVec bases = ReadFile("data/mbases.dat");
       ByteVec rec(bases.begin(), bases.begin() + kMessageBaseSize);
       testing::PutString(rec, kMessageBasePath, outside);
       testing::PutString(rec, kMessageBaseName, "mb0001");
       bases.insert(bases.end(), rec.begin(), rec.end());
       WriteFile("data/mbases.dat", bases);
     },
     {"data/mbases.dat"},
     true},
    {"a base directory swapped for a link",
     [](const std::string& outside) {
       fs::rename("msgs/mb0001", "msgs/mb0001.away");
       fs::create_directory_symlink(outside, "msgs/mb0001");
     },
     {"msgs/mb0001/mb0001.jlr", "msgs/mb0001/mb0001.scn", "msgs/mb0001.away/mb0001.jlr",
      "msgs/mb0001.away/mb0001.scn", "msgs/mb0001.away/mb0001.newscn"},
     true},
};

struct StageCase {
  const char* name;
  size_t stage;
  const char* entry;
};

const StageCase kStages[] = {
    {"LastreadGroupsIndexes", 0, "1.10 A11"},
    {"Scans", 2, "1.12 A19"},
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.name;
}

class Swaps : public ::testing::TestWithParam<StageCase> {
 protected:
  void SetUp() override {
    testing::MakeInstallation(dir_.path() + "bbs");
    ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
    Run(SystemFs(), 0, GetParam().stage);
    ASSERT_EQ(StoredVersion(), GetParam().entry);
    start_ = Snapshot();
    outside_ = dir_.path() + "outside/";
  }

  // Runs `count` stages from `from` in this process, with the words of `args`.
  static int Run(FileSystem& fs, size_t from, size_t count, std::vector<const char*> args = {}) {
    const Chain& chain = ProductionChain();
    std::string out;
    std::string errors;
    Console console(&out, &errors);
    args.insert(args.begin(), "upgrade");
    return RunUpgrade(fs, Chain{chain.stages.subspan(from, count), nullptr}, console,
                      static_cast<int>(args.size()), args.data());
  }

  // What the other user does to the kept directory: it moved away where there is one, and a link
  // to their own directory put at its name.
  void LinkKeptDirectoryOutside() const {
    if (fs::exists(kKeptDir)) fs::rename(kKeptDir, std::string(kKeptDir) + ".away");
    fs::create_directory_symlink(outside_, kKeptDir);
  }

  static constexpr const char* kKeptDir = "data/upgrade.kept";

  // The victim's files: a lastread and a scan file as the base's, and other files of its own.
  void MakeOutside() {
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    WriteFile(outside_ + "mb0001.jlr", ByteVec(64, 0x5a));
    WriteFile(outside_ + "mb0001.scn", ByteVec(8, 0x5b));
    WriteFile(outside_ + "passwd", ByteVec(10, 0x5c));
  }

  testing::TempDir dir_;
  Tree start_;
  std::string outside_;
};

TEST_P(Swaps, NothingOutsideTheListIsTouchedAndAStageThatMeetsAChangeIsPutBack) {
  const StageCase& c = GetParam();
  uint64_t operations = 0;
  {
    Restore(start_);
    testing::SwappingFileSystem counting(kJournalTemp, 0, [] {});
    ASSERT_EQ(Run(counting, c.stage, 1), 0);
    operations = counting.seen();
  }
  ASSERT_GT(operations, 20u);
  for (const Attack& attack : kAttacks) {
    uint64_t failed = 0;
    for (uint64_t n = 1; n <= operations + 1; n += testing::LoopStep()) {
      SCOPED_TRACE(std::string(attack.name) + " before operation " + std::to_string(n));
      // The attacker's change of an earlier round is undone first.
      if (fs::is_symlink("msgs/mb0001")) fs::remove("msgs/mb0001");
      if (fs::exists("msgs/mb0001.away")) fs::rename("msgs/mb0001.away", "msgs/mb0001");
      fs::remove("msgs/mb0001/mb0001.jlr");
      Restore(start_);
      MakeOutside();
      const testing::TreeSnapshot outside = testing::SnapshotTree(outside_);
      testing::SwappingFileSystem swapping(kJournalTemp, n, [&] { attack.swap(outside_); });
      const int status = Run(swapping, c.stage, 1);
      ASSERT_TRUE(swapping.swapped() || n == operations + 1);
      EXPECT_EQ(testing::SnapshotTree(outside_), outside);
      if (status == 0) continue;
      ++failed;
      // Put back (3), or, where the restore found a name it kept no longer holding its file,
      // left with its journal for the next run to finish (1).
      EXPECT_TRUE(status == 3 || status == 1) << status;
      EXPECT_EQ(StoredVersion(), c.entry);
      Tree now = Snapshot();
      Tree before = start_;
      for (const std::string& rel : attack.changed) {
        now.erase(rel);
        before.erase(rel);
      }
      // A name that the attack made a link to a file outside reads as that file.
      std::erase_if(now, [](const auto& entry) { return entry.first.starts_with("../"); });
      if (status == 1) {
        std::erase_if(now, [](const auto& entry) {
          return entry.first.starts_with("data/upgrade.jnl") ||
                 entry.first.starts_with("data/upgrade.undo.");
        });
        // The kept data as the journal left to restore, or as a run that refused to keep data in
        // a base directory that is no longer the one it lay in found it.
        for (Tree* tree : {&now, &before}) {
          std::erase_if(*tree, [](const auto& entry) {
            return entry.first.starts_with("data/upgrade.kept/");
          });
        }
      }
      EXPECT_EQ(Differences(now, before), "");
    }
    // Some of the changes came while the stage still had work on the files they touched.
    if (c.stage != 2 || attack.meets_scans) {
      EXPECT_GT(failed, 0u) << attack.name;
    }
  }
}

// The kept directory taken for a link while a stage runs (a watcher of the journal's name wakes
// once the stage's kept names are chosen): the stage keeps nothing through the link, is put back,
// and removes nothing of the directory the link leads to.
TEST_P(Swaps, AKeptDirectoryTakenForALinkDuringAStageHoldsNothingAndLosesNothing) {
  const StageCase& c = GetParam();
  MakeOutside();
  const testing::TreeSnapshot outside = testing::SnapshotTree(outside_);
  testing::SwappingFileSystem swapping(kJournalTemp, 1, [&] { LinkKeptDirectoryOutside(); });
  const int status = Run(swapping, c.stage, 1);
  ASSERT_TRUE(swapping.swapped());
  EXPECT_NE(status, 0);
  EXPECT_EQ(StoredVersion(), c.entry);
  EXPECT_EQ(testing::SnapshotTree(outside_), outside);
}

// Takes the kept directory for a link to `outside` as soon as the run has made it.
class SwapAfterMakingKept final : public FileSystemWrapper {
 public:
  explicit SwapAfterMakingKept(std::function<void()> swap)
      : FileSystemWrapper(SystemFs()), swap_(std::move(swap)) {}
  int MakeDir(const std::string& path) override {
    const int e = FileSystemWrapper::MakeDir(path);
    if (e == 0 && PathMatches(path, "upgrade.kept") && !swapped_) {
      swapped_ = true;
      swap_();
    }
    return e;
  }
  bool swapped_ = false;

 private:
  std::function<void()> swap_;
};

// The kept directory taken for a link the moment the stage has made it: the mode meant for it is
// not given to the directory the link leads to, and nothing is kept there.
TEST_P(Swaps, AKeptDirectoryTakenForALinkOnceMadeKeepsItsModeOffTheOtherDirectory) {
  const StageCase& c = GetParam();
  // Whatever earlier stages kept goes: this stage makes the directory.
  fs::remove_all(kKeptDir);
  MakeOutside();
  fs::permissions(outside_, fs::perms(0755));
  const testing::TreeSnapshot outside = testing::SnapshotTree(outside_);
  SwapAfterMakingKept swapping([&] { LinkKeptDirectoryOutside(); });
  const int status = Run(swapping, c.stage, 1);
  ASSERT_TRUE(swapping.swapped_);
  EXPECT_NE(status, 0);
  EXPECT_EQ(StoredVersion(), c.entry);
  EXPECT_EQ(fs::status(outside_).permissions(), fs::perms(0755));
  EXPECT_EQ(testing::SnapshotTree(outside_), outside);
}

// During an undo, once its kept files were checked and its journal is being written: the kept
// directory taken for a link to the other user's directory, which holds files under the kept
// files' names, or a base directory taken for one. Nothing of theirs is put into the
// installation, and nothing of the installation goes into their directory.
TEST_P(Swaps, ADirectoryTakenForALinkDuringAnUndoGivesNothingAndTakesNothing) {
  const StageCase& c = GetParam();
  ASSERT_EQ(Run(SystemFs(), c.stage, 1), 0);
  const Tree kept = Snapshot();
  const struct {
    const char* name;
    std::function<void()> swap;
  } swaps[] = {
      {"the kept directory", [&] { LinkKeptDirectoryOutside(); }},
      {"a base directory", [&] { kAttacks[2].swap(outside_); }},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    if (fs::is_symlink("msgs/mb0001")) fs::remove("msgs/mb0001");
    if (fs::exists("msgs/mb0001.away")) fs::rename("msgs/mb0001.away", "msgs/mb0001");
    if (fs::is_symlink(kKeptDir)) fs::remove(kKeptDir);
    if (fs::exists(std::string(kKeptDir) + ".away")) {
      fs::rename(std::string(kKeptDir) + ".away", kKeptDir);
    }
    Restore(kept);
    MakeOutside();
    size_t names = 0;
    for (const auto& entry : fs::directory_iterator(kKeptDir)) {
      const std::string name = entry.path().filename().string();
      names += name.starts_with("mb0001.") ? 1 : 0;
      WriteFile(outside_ + name, ByteVec(16, 0x5d));
    }
    // A kept file of the base whose directory is swapped, and the list.
    ASSERT_GT(names, 0u);
    const testing::TreeSnapshot outside = testing::SnapshotTree(outside_);
    testing::SwappingFileSystem swapping(kJournalTemp, 1, swap.swap);
    const int status = Run(swapping, 0, ProductionChain().stages.size(), {"--undo"});
    ASSERT_TRUE(swapping.swapped());
    EXPECT_NE(status, 0);
    EXPECT_EQ(testing::SnapshotTree(outside_), outside);
    for (const auto& [rel, bytes] : Snapshot()) {
      if (rel.starts_with("../")) continue;  // the other user's, through their link
      EXPECT_NE(bytes, ByteVec(16, 0x5d)) << rel << " holds the other user's file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, Swaps, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<StageCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace upgrade
