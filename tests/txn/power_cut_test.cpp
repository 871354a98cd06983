// The whole chain, and the run of the word PASSWORD, on a small generated installation with the
// power cut at one file operation after another: the disk then holds only what had been flushed,
// and a normal run afterwards gives the bytes of a run that was never cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/power_cut_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::kClosing;
using testing::Masked;
using testing::PowerCutFileSystem;
using testing::Restore;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;

const std::string kRecovered =
    "An earlier run stopped during a stage: the files of that stage were restored\n";

struct Ran {
  int status = -1;
  std::string out;
};

// The program, run in this process on the installation in the current directory through `fs`.
// Nothing of a run that lost its power may reach the next one: the stop flag is cleared (the double
// has closed the descriptors, the lock among them).
Ran RunInProcess(const std::vector<std::string>& args, FileSystem& fs) {
  ScopedFileSystem scope(fs);
  RequestStop(0);
  std::vector<const char*> argv{"upgrade"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Ran ran;
  CaptureOutput capture(ran.out);
  ran.status = RunUpgrade(ProductionChain(), static_cast<int>(argv.size()), argv.data());
  return ran;
}

// What the cuts of one loop came to.
struct LoopTally {
  uint64_t cuts = 0;
  uint64_t recoveries = 0;      // next runs that put the files of a stage back
  uint64_t files_reverted = 0;  // file contents the power cuts took back
  uint64_t entries_undone = 0;  // directory changes they took back
};

class PowerCutLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeInstallation(dir_.path() + "bbs");
    ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
  }

  // A run that keeps its power; its flushes cost no disk time either.
  Ran RunUncut(const std::vector<std::string>& args) {
    PowerCutFileSystem power(Scratch());
    return RunInProcess(args, power);
  }

  std::string Scratch() const { return dir_.path() + "scratch"; }

  // Cuts the power of a run with `args` at its first operation that changes the disk, then at the
  // second, ... and last just after a run that went through; after each cut the next run must
  // reach the end result of a run never cut. Between two such operations a cut leaves the disk
  // as at the next one: the loop meets every state a power loss can leave.
  LoopTally Loop(const std::vector<std::string>& args) {
    LoopTally tally;
    const Tree start = Snapshot();
    const Ran clean = RunUncut(args);
    EXPECT_EQ(clean.status, 0) << clean.out;
    const Tree reference = Masked(Snapshot());
    for (uint64_t n = 1;; ++n) {
      Restore(start);
      Ran cut;
      bool went_through = false;
      PowerCutFileSystem::Reverted reverted;
      {
        PowerCutFileSystem power(Scratch());
        power.CutAtChange(n);
        cut = RunInProcess(args, power);
        went_through = !power.cut();
        reverted = power.RevertUnsynced();
      }
      ++tally.cuts;
      tally.files_reverted += reverted.files;
      tally.entries_undone += reverted.entries;
      const Ran next = RunUncut(args);
      SCOPED_TRACE("power cut at change " + std::to_string(n) + " in:\n" + cut.out + "then:\n" +
                   next.out);
      EXPECT_EQ(reverted.problems, "");
      if (went_through) {
        EXPECT_EQ(cut.status, 0);
      }
      EXPECT_EQ(next.status, 0);
      if (next.out.find(kRecovered) != std::string::npos) ++tally.recoveries;
      EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
      if (went_through || ::testing::Test::HasFailure()) break;
      EXPECT_LT(n, 100000u);
    }
    return tally;
  }

  TempDir dir_;
};

TEST_F(PowerCutLoop, APowerCutAnywhereInTheChainIsUndoneByTheNextRun) {
  const LoopTally tally = Loop({});
  // The cuts took back both kinds of change, and some left a stage for the next run to undo.
  EXPECT_GT(tally.files_reverted, 0u);
  EXPECT_GT(tally.entries_undone, 0u);
  EXPECT_GT(tally.recoveries, 0u);
}

TEST_F(PowerCutLoop, APowerCutInThePasswordRunIsUndoneByTheNextRun) {
  ASSERT_EQ(RunUncut({}).status, 0);
  ASSERT_EQ(StoredVersion(), "1.12 A40");
  const LoopTally tally = Loop({"PASSWORD"});
  EXPECT_GT(tally.files_reverted, 0u);
  EXPECT_GT(tally.entries_undone, 0u);
  EXPECT_GT(tally.recoveries, 0u);
}

}  // namespace
}  // namespace upgrade
