// Going back through the kept data, in this process on a small generated installation: from
// every entry version and after a failed stage, the undo gives back every byte, name, type,
// owner, group and mode and the modification times of the files; the power cut and a failing
// operation at every step of the undo leave either the installation before the undo, from which
// the next run goes on, or the undo done, which the next run finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/file_system_wrapper.h"
#include "support/stop.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/loop_step.h"
#include "tests/testing/power_cut_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::FaultLoop;
using testing::FaultPlan;
using testing::FaultRun;
using testing::Inventory;
using testing::kLatest;
using testing::Masked;
using testing::NoDiskWait;
using testing::PowerCutFileSystem;
using testing::PutBack;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TakeInventory;
using testing::TempDir;
using testing::Tree;

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// The program on the installation in the current directory, through `fs`, with the first
// `stages` stages of the chain.
Ran RunInProcess(const std::vector<std::string>& args, FileSystem& fs, size_t stages = SIZE_MAX) {
  const Chain& chain = ProductionChain();
  const Chain run{chain.stages.subspan(0, std::min(stages, chain.stages.size())), chain.password};
  RequestStop(0);
  std::vector<const char*> argv{"upgrade"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Ran ran;
  Console console(&ran.out, &ran.err);
  ran.status = RunUpgrade(fs, run, console, static_cast<int>(argv.size()), argv.data());
  return ran;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An undo that had nothing left to do but remove what it kept, or found nothing kept, is done.
void ExpectUndone(const Ran& undo) {
  if (undo.status == 0) return;
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_TRUE(Holds(undo.out, "No earlier data is kept")) << undo.out << undo.err;
}

class KeptData : public testing::FreshInstallation {
 protected:
  NoDiskWait disk_;
};

// From each entry version (the data brought there by a run that kept nothing), a run to the end
// and an undo give back the installation as it was at that version; the PASSWORD word on current
// data too.
TEST_F(KeptData, FromEveryEntryVersionTheUndoGivesBackTheInstallation) {
  struct Entry {
    size_t stages;  // run before, from 1.10 A11
    const char* version;
    std::vector<std::string> args;
  };
  const Entry entries[] = {
      {0, "1.10 A11", {}}, {1, "1.12 A3", {}},  {2, "1.12 A19", {}},
      {3, "1.12 A37", {}}, {4, "1.12 A39", {}}, {5, kLatest, {"PASSWORD"}},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.version);
    testing::Restore(start_);
    ASSERT_EQ(RunInProcess({"--no-keep"}, disk_, entry.stages).status, 0);
    ASSERT_EQ(StoredVersion(), entry.version);
    ASSERT_FALSE(fs::exists("data/upgrade.kept"));
    const Inventory before = TakeInventory();
    const Ran run = RunInProcess(entry.args, disk_);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(StoredVersion(), kLatest);
    ASSERT_TRUE(fs::exists("data/upgrade.kept/list"));
    // On data that is up to date, standard error says what is kept and the two commands.
    const Ran again = RunInProcess({}, disk_);
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(Holds(again.err, "kept data from version " + std::string(entry.version)))
        << again.err;
    EXPECT_TRUE(Holds(again.err, "'upgrade --undo'") && Holds(again.err, "'upgrade --forget'"))
        << again.err;
    const Ran undo = RunInProcess({"--undo"}, disk_);
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_TRUE(Holds(undo.out, "The data is back at version " + std::string(entry.version)))
        << undo.out;
    EXPECT_EQ(TakeInventory(), before);
    // Nothing is kept any more.
    const Ran none = RunInProcess({"--undo"}, disk_);
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(Holds(none.out, "No earlier data is kept")) << none.out;
    EXPECT_EQ(TakeInventory(), before);
  }
}

// A stage that fails keeps nothing of its own; the undo after it gives back the installation as
// it was before the first stage, the name that made the stage fail included.
TEST_F(KeptData, AfterAFailedStageTheUndoGivesBackTheInstallation) {
  // The stage of the record files cannot create its servers file: a directory stands there.
  fs::create_directories("data/servers.new/inside");
  const Inventory before = TakeInventory();
  const Ran run = RunInProcess({}, disk_);
  ASSERT_EQ(run.status, 3) << run.out << run.err;
  ASSERT_EQ(StoredVersion(), "1.12 A37");
  const Ran undo = RunInProcess({"--undo"}, disk_);
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_TRUE(Holds(undo.out, "The data is back at version 1.10 A11")) << undo.out;
  EXPECT_EQ(TakeInventory(), before);
}

// Over kept data, a run without keeping that would change files the kept data does not hold
// refuses to start, changing nothing: the undo would put the old data back beside them. One that
// changes only files that are kept goes on, and the undo (forced: the user file changed since)
// still gives back the installation.
TEST_F(KeptData, OverKeptDataARunWithoutKeepingChangesOnlyWhatIsKept) {
  const Inventory before = TakeInventory();
  // The user conversion's stage cannot create its file: the stages before it kept theirs.
  fs::create_directories("data/users.new/inside");
  ASSERT_EQ(RunInProcess({}, disk_).status, 3);
  ASSERT_EQ(StoredVersion(), "1.12 A37");
  fs::remove_all("data/users.new");
  const Inventory stopped = TakeInventory();
  const Ran refused = RunInProcess({"--no-keep"}, disk_);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Holds(refused.out, "KEPT DATA FROM VERSION 1.10 A11 IS THERE")) << refused.out;
  EXPECT_TRUE(Holds(refused.err, "upgrade --forget")) << refused.err;
  EXPECT_EQ(TakeInventory(), stopped);

  // Kept through to the end; then the PASSWORD word's run without keeping rewrites the user
  // file, which is kept.
  ASSERT_EQ(RunInProcess({}, disk_).status, 0);
  const Ran password = RunInProcess({"--no-keep", "PASSWORD"}, disk_);
  EXPECT_EQ(password.status, 0) << password.out << password.err;
  EXPECT_EQ(RunInProcess({"--undo"}, disk_).status, 1);
  const Ran undo = RunInProcess({"--undo", "--force"}, disk_);
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(TakeInventory(), before);
}

// A run with --no-keep keeps nothing, and the undo has nothing to go back to.
TEST_F(KeptData, ARunWithoutKeepingLeavesNothingToGoBackTo) {
  ASSERT_EQ(RunInProcess({"--no-keep"}, disk_).status, 0);
  EXPECT_FALSE(fs::exists("data/upgrade.kept"));
  const Inventory converted = TakeInventory();
  const Ran undo = RunInProcess({"--undo"}, disk_);
  EXPECT_EQ(undo.status, 1);
  EXPECT_TRUE(Holds(undo.out, "No earlier data is kept")) << undo.out;
  EXPECT_TRUE(Holds(undo.err, "nothing is kept")) << undo.err;
  EXPECT_EQ(TakeInventory(), converted);
}

// The file system with no more than `free` bytes free on it, as a full disk reports it.
class LittleSpace final : public FileSystemWrapper {
 public:
  LittleSpace(FileSystem& target, uint64_t free) : FileSystemWrapper(target), free_(free) {}
  int Space(const std::string& path, SpaceInfo* info) override {
    const int e = FileSystemWrapper::Space(path, info);
    if (e == 0) info->available = std::min(info->available, free_);
    return e;
  }

 private:
  uint64_t free_;
};

// The files in the kept directory but its list, and their bytes, as they lie there.
std::pair<uint64_t, uint64_t> KeptOnDisk() {
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator("data/upgrade.kept")) {
    if (e.path().filename() == "list") continue;
    ++files;
    bytes += fs::file_size(e.path());
  }
  return {files, bytes};
}

// What the check says a run would keep is what the run keeps; a run that lacks that space refuses
// to start and changes nothing, with the space it needs and the way without keeping, and so does
// the PASSWORD word's run; one byte more and the run goes through.
TEST_F(KeptData, ARunKeepsWhatTheCheckSaysAndRefusesWithoutTheSpaceForIt) {
  const Ran check = RunInProcess({"--check"}, disk_);
  const std::string said = testing::Unwrapped(check.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m,
                                std::regex("A run would keep ([0-9]+) files not kept yet \\(.*?"
                                           "([0-9]+) bytes\\)\\) in [^\n]*/data/upgrade\\.kept")))
      << said;
  const uint64_t files = std::stoull(m[1]);
  const uint64_t bytes = std::stoull(m[2]);
  ASSERT_EQ(RunInProcess({}, disk_).status, 0);
  EXPECT_EQ(KeptOnDisk(), std::make_pair(files, bytes));
  // The free space the check gives a run keeps them too.
  ASSERT_TRUE(std::regex_search(said, m, std::regex("a run needs up to .*?([0-9]+) bytes\\)")))
      << said;
  EXPECT_GE(std::stoull(m[1]), bytes);

  testing::Restore(start_);
  const Inventory before = TakeInventory();
  {
    LittleSpace full(disk_, bytes - 1);
    const Ran refused = RunInProcess({}, full);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(Holds(refused.out, "Not enough free space to keep the old data")) << refused.out;
    EXPECT_TRUE(Holds(refused.err, "keeping the old data needs ") &&
                Holds(refused.err, "(" + std::to_string(bytes) + " bytes) on the file system"))
        << refused.err;
    EXPECT_TRUE(Holds(refused.err, "run upgrade --no-keep")) << refused.err;
    EXPECT_EQ(TakeInventory(), before);
    const Ran checked = RunInProcess({"--check"}, full);
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(Holds(testing::Unwrapped(checked.out), "keeping the old data needs"))
        << checked.out;
  }
  {
    LittleSpace enough(disk_, bytes);
    EXPECT_EQ(RunInProcess({}, enough).status, 0);
    EXPECT_EQ(StoredVersion(), kLatest);
  }

  // Converted without keeping: the PASSWORD word's run keeps the user file.
  testing::Restore(start_);
  ASSERT_EQ(RunInProcess({"--no-keep"}, disk_).status, 0);
  const uint64_t users = fs::file_size("data/users.dat");
  const Ran up_to_date = RunInProcess({"--check"}, disk_);
  ASSERT_GT(users, 1024u);
  EXPECT_TRUE(std::regex_search(testing::Unwrapped(up_to_date.out),
                                std::regex("'upgrade PASSWORD' would keep 1 file \\([^(]*\\(" +
                                           std::to_string(users) + " bytes\\)\\)")))
      << up_to_date.out;
  const Inventory converted = TakeInventory();
  {
    LittleSpace full(disk_, users - 1);
    const Ran refused = RunInProcess({"PASSWORD"}, full);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(Holds(refused.err, "--no-keep")) << refused.err;
    EXPECT_EQ(TakeInventory(), converted);
    EXPECT_TRUE(Holds(testing::Unwrapped(RunInProcess({"--check"}, full).out),
                      "'upgrade PASSWORD' would refuse to start"));
    EXPECT_EQ(RunInProcess({"--no-keep", "PASSWORD"}, full).status, 0);
    EXPECT_FALSE(fs::exists("data/upgrade.kept"));
  }
}

class KeptUndoLoops : public KeptData {
 protected:
  // The installation before the run, and after it with its kept data (`pristine_`, in hard
  // links, put back before each undo), and the converted data as a run leaves it.
  void SetUp() override {
    KeptData::SetUp();
    before_ = TakeInventory();
    const Ran run = RunInProcess({}, disk_);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    converted_ = Masked(Snapshot());
    pristine_ = dir_.path() + "pristine";
    fs::copy(".", pristine_, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  }

  Inventory before_;
  Tree converted_;
  std::string pristine_;
};

// The power cut at every change of the undo: then an undo gives back the installation before
// the run, or (every other cut) a plain run finds the converted data, whether the cut undo is put
// back or, having committed, finished and the data converted again.
TEST_F(KeptUndoLoops, APowerCutAnywhereInTheUndoIsMadeGoodByTheNextRun) {
  const std::string scratch = dir_.path() + "scratch";
  uint64_t put_back = 0;
  uint64_t finished = 0;
  for (uint64_t n = 1;; n += testing::LoopStep()) {
    SCOPED_TRACE("power cut at change " + std::to_string(n));
    PutBack(pristine_);
    Ran cut;
    bool went_through = false;
    {
      PowerCutFileSystem power(scratch);
      power.CutAtChange(n);
      cut = RunInProcess({"--undo"}, power);
      went_through = !power.cut();
      const PowerCutFileSystem::Reverted reverted = power.RevertUnsynced();
      ASSERT_EQ(reverted.problems, "");
    }
    if (went_through) {
      EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
      EXPECT_EQ(TakeInventory(), before_);
      break;
    }
    PowerCutFileSystem power(scratch);
    if (n % 2 == 1) {
      const Ran undo = RunInProcess({"--undo"}, power);
      ExpectUndone(undo);
      put_back += Holds(undo.out, "An earlier undo stopped") ? 1 : 0;
      finished += Holds(undo.out, "An earlier undo had put the data back") ? 1 : 0;
      EXPECT_EQ(TakeInventory(), before_) << cut.out << undo.out;
    } else {
      const Ran run = RunInProcess({}, power);
      EXPECT_EQ(run.status, 0) << cut.out << run.out << run.err;
      EXPECT_EQ(StoredVersion(), kLatest);
      EXPECT_EQ(Differences(Masked(Snapshot()), converted_), "") << cut.out << run.out;
    }
    if (::testing::Test::HasFailure()) return;
    ASSERT_LT(n, 20000u);
  }
  // Some cuts left an undo to put back, some one that had committed.
  EXPECT_GT(put_back, 0u);
  // The few cuts between the undo's commit and the end of its journal are met where the loop
  // takes every cut (testing::LoopStep), as in the release build.
  if (testing::LoopStep() == 1) {
    EXPECT_GT(finished, 0u);
  }
}

// Every operation of the undo failing in turn: the undo that fails puts everything back (or, past
// its commit, leaves what the next run finishes), and the next undo gives back the installation.
TEST_F(KeptUndoLoops, AFailedOperationAnywhereInTheUndoIsMadeGoodByTheNextUndo) {
  Ran failed;
  const uint64_t fired = FaultLoop(
      FaultPlan{.ops = kAllOps, .error = EIO, .stride = testing::LoopStep()},
      [&]() { PutBack(pristine_); },
      [&](FaultFileSystem& faults) { failed = RunInProcess({"--undo"}, faults); },
      [&](const FaultRun& run) {
        SCOPED_TRACE("failing operation " + std::to_string(run.n));
        if (!run.fired) {
          EXPECT_EQ(failed.status, 0) << failed.out << failed.err;
          EXPECT_EQ(TakeInventory(), before_);
          return;
        }
        EXPECT_NE(failed.status, 2) << failed.out << failed.err;
        if (failed.status != 0) {
          // Refused or put back: the converted data is there, with what it kept.
          EXPECT_EQ(Differences(Masked(Snapshot()), converted_), "") << failed.out << failed.err;
        }
        const Ran undo = RunInProcess({"--undo"}, disk_);
        ExpectUndone(undo);
        EXPECT_EQ(TakeInventory(), before_) << failed.out << failed.err << undo.out << undo.err;
      });
  // Operations met, at every one or every LoopStep()-th.
  EXPECT_GT(fired * testing::LoopStep(), 100u);
}

}  // namespace
}  // namespace upgrade
