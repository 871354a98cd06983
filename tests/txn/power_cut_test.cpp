// The whole chain, and the run of the word PASSWORD, on a small generated installation with the
// power cut at one file operation after another: the disk then holds only what had been flushed,
// and a normal run afterwards gives the bytes of a run that was never cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/loop_step.h"
#include "tests/testing/power_cut_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::kClosing;
using testing::kLatest;
using testing::kRecovered;
using testing::Masked;
using testing::PowerCutFileSystem;
using testing::Restore;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;

struct Ran {
  int status = -1;
  std::string out;
};

// The program, run in this process on the installation in the current directory through `fs`.
// Nothing of a run that lost its power may reach the next one: the stop flag is cleared (the double
// has closed the descriptors, the lock among them).
Ran RunInProcess(const std::vector<std::string>& args, FileSystem& fs, size_t stages) {
  const Chain& chain = ProductionChain();
  const Chain run{chain.stages.subspan(0, std::min(stages, chain.stages.size())), chain.password};
  RequestStop(0);
  std::vector<const char*> argv{"upgrade"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Ran ran;
  Console console(&ran.out, nullptr);
  ran.status = RunUpgrade(fs, run, console, static_cast<int>(argv.size()), argv.data());
  return ran;
}

// What the cuts of one loop came to.
struct LoopTally {
  uint64_t cuts = 0;
  uint64_t recoveries = 0;      // next runs that put the files of a stage back
  uint64_t recovery_cuts = 0;   // cuts of those runs
  uint64_t files_reverted = 0;  // file contents the power cuts took back
  uint64_t entries_undone = 0;  // directory changes they took back
};

class PowerCutLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeInstallation(dir_.path() + "bbs");
    ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
  }

  // With `linked_`, a snapshot of the installation in hard links, taken anew: the runs must leave
  // it as it was.
  void TakeLinkedSnapshot() {
    if (!linked_) return;
    std::filesystem::remove_all(LinkedSnapshot());
    std::filesystem::copy(".", LinkedSnapshot(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::create_hard_links);
  }
  std::string LinkedSnapshot() const { return dir_.path() + "snapshot"; }

  // A run that keeps its power; its flushes cost no disk time either.
  Ran RunUncut(const std::vector<std::string>& args) {
    PowerCutFileSystem power(Scratch());
    power.SeparateDirectories(separate_);
    return RunInProcess(args, power, stages_);
  }

  std::string Scratch() const { return dir_.path() + "scratch"; }

  // Runs the program from `start` once for each cut in `cuts`, each run losing its power at that
  // change and leaving the disk as the loss does for the next. `last` is the last run's output.
  struct Cuts {
    Ran last;
    bool went_through = false;  // the last run ended before its cut
    PowerCutFileSystem::Reverted reverted;
  };
  Cuts CutRuns(const Tree& start, const std::vector<std::string>& args,
               const std::vector<uint64_t>& cuts) {
    Restore(start);
    TakeLinkedSnapshot();
    Cuts result;
    for (uint64_t n : cuts) {
      PowerCutFileSystem power(Scratch());
      power.SeparateDirectories(separate_);
      power.CutAtChange(n);
      result.last = RunInProcess(args, power, stages_);
      result.went_through = !power.cut();
      const PowerCutFileSystem::Reverted reverted = power.RevertUnsynced();
      result.reverted.files += reverted.files;
      result.reverted.entries += reverted.entries;
      result.reverted.problems += reverted.problems;
    }
    return result;
  }

  // After the runs cut at `cuts`, a normal run reaches `reference`. True when it put the files of
  // a stage back first.
  bool NextRunReaches(const Cuts& cut, const std::vector<std::string>& args, const Tree& reference,
                      const std::vector<uint64_t>& cuts) {
    const Ran next = RunUncut(args);
    std::string at;
    for (uint64_t n : cuts) at.append(" ").append(std::to_string(n));
    SCOPED_TRACE("power cut at change" + at + " in:\n" + cut.last.out + "then:\n" + next.out);
    EXPECT_EQ(cut.reverted.problems, "");
    if (cut.went_through) {
      EXPECT_EQ(cut.last.status, 0);
    }
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
    if (linked_) {
      EXPECT_EQ(Differences(Snapshot(LinkedSnapshot()), start_), "");
    }
    return next.out.find(kRecovered) != std::string::npos;
  }

  // Cuts the power of a run with `args` at its first operation that changes the disk, then at the
  // second, ... and last just after a run that went through; after each cut the next run must
  // reach the end result of a run never cut. Between two such operations a cut leaves the disk
  // as at the next one: the loop meets every state a power loss can leave.
  //
  // A run that puts the files of a stage back loses its power too, at each change until it has
  // put them back: after the first and after the last cut within each stage that leave it to
  // put back, the one with least and the one with most to restore. (All of them would take
  // minutes and meet the same flushes.)
  LoopTally Loop(const std::vector<std::string>& args) {
    LoopTally tally;
    const Tree start = Snapshot();
    start_ = start;
    TakeLinkedSnapshot();
    const Ran clean = RunUncut(args);
    EXPECT_EQ(clean.status, 0) << clean.out;
    const Tree reference = Masked(Snapshot());
    // The stored version of a stage left to put back -> the first and last cuts that left it.
    std::map<std::string, std::pair<uint64_t, uint64_t>> to_put_back;
    for (uint64_t n = 1;; n += testing::LoopStep()) {
      const Cuts cut = CutRuns(start, args, {n});
      const std::string version = StoredVersion();
      ++tally.cuts;
      tally.files_reverted += cut.reverted.files;
      tally.entries_undone += cut.reverted.entries;
      if (NextRunReaches(cut, args, reference, {n})) {
        ++tally.recoveries;
        auto [it, first] = to_put_back.try_emplace(version, n, n);
        it->second.second = n;
      }
      if (::testing::Test::HasFailure()) return tally;
      if (cut.went_through) break;
      EXPECT_LT(n, 100000u);
    }
    for (const auto& [version, cuts] : to_put_back) {
      for (uint64_t n : {cuts.first, cuts.second}) {
        for (uint64_t m = 1;; ++m) {
          const Cuts again = CutRuns(start, args, {n, m});
          ++tally.recovery_cuts;
          NextRunReaches(again, args, reference, {n, m});
          if (::testing::Test::HasFailure()) return tally;
          if (again.went_through || again.last.out.find(kRecovered) != std::string::npos) break;
        }
      }
    }
    return tally;
  }

  TempDir dir_;
  Tree start_;                // the installation before the loop's runs
  bool linked_ = false;       // a snapshot in hard links beside the installation
  bool separate_ = false;     // every directory a file system of its own
  size_t stages_ = SIZE_MAX;  // the first stages of the chain that the runs have
};

TEST_F(PowerCutLoop, APowerCutAnywhereInTheChainIsUndoneByTheNextRun) {
  const LoopTally tally = Loop({});
  // The cuts took back both kinds of change, and some left a stage for the next run to undo. A
  // loop that takes every n-th cut (testing::LoopStep) may miss the few instants between a write
  // and its flush; the release build's loop takes them all.
  if (testing::LoopStep() == 1) {
    EXPECT_GT(tally.files_reverted, 0u);
  }
  EXPECT_GT(tally.entries_undone, 0u);
  EXPECT_GT(tally.recoveries, 0u);
}

// The backups of the files in base directories, and of farlon.dat in the root, are copies then,
// put back by copying. The first three stages have such files; the later ones only farlon.dat
// again, whose copies the first stage already makes.
TEST_F(PowerCutLoop, APowerCutIsUndoneWhenTheBaseDirectoriesLieOnOtherFileSystems) {
  bool base_files = false;
  for (const auto& [rel, bytes] : Snapshot()) base_files |= rel.starts_with("msgs/");
  ASSERT_TRUE(base_files);
  separate_ = true;
  stages_ = 3;
  const LoopTally tally = Loop({});
  EXPECT_GT(tally.recovery_cuts, 0u);
}

// The stages that handle the bases' own files, over bases that name them through several
// spellings.
TEST_F(PowerCutLoop, APowerCutOverBasesThatShareTheirFilesIsUndoneByTheNextRun) {
  testing::AddAliasedBases(testing::Spelling::kAliased);
  stages_ = 3;
  const LoopTally tally = Loop({});
  EXPECT_GT(tally.recoveries, 0u);
}

// The lastread files and farlon.dat, which the first stage writes in place, have other names:
// each is written as a copy of its own, renamed over it, and its old file is kept by a second
// name, which a restore renames back.
TEST_F(PowerCutLoop, APowerCutLeavesAHardLinkedSnapshotAsItWas) {
  linked_ = true;
  stages_ = 1;
  const LoopTally tally = Loop({});
  EXPECT_GT(tally.recoveries, 0u);
  EXPECT_GT(tally.recovery_cuts, 0u);
}

TEST_F(PowerCutLoop, APowerCutInThePasswordRunIsUndoneByTheNextRun) {
  ASSERT_EQ(RunUncut({}).status, 0);
  ASSERT_EQ(StoredVersion(), kLatest);
  const LoopTally tally = Loop({"PASSWORD"});
  if (testing::LoopStep() == 1) {
    EXPECT_GT(tally.files_reverted, 0u);  // as above
  }
  EXPECT_GT(tally.entries_undone, 0u);
  EXPECT_GT(tally.recoveries, 0u);
}

}  // namespace
}  // namespace upgrade
