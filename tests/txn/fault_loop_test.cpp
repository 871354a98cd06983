// Every stage, and the run of the word PASSWORD, on a small generated installation with one file
// operation after another failing: a run that fails leaves every file and the stored version as
// they were, and a clean run afterwards gives the bytes of a run that never failed.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_file_system.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::kRestored;
using testing::Masked;
using testing::Restore;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;

struct StageCase {
  const char* name;
  size_t stage;  // index in the chain; kPassword for the word's run
  const char* entry;
  const char* next;  // "" when no version is recorded
};

constexpr size_t kPassword = 99;

const StageCase kCases[] = {
    {"LastreadGroupsIndexes", 0, "1.10 A11", "1.12 A3"},
    {"Themes", 1, "1.12 A3", "1.12 A19"},
    {"Scans", 2, "1.12 A19", "1.12 A37"},
    {"ConfigUsersBasesServersEvents", 3, "1.12 A37", "1.12 A39"},
    {"PasswordsConfigAgain", 4, "1.12 A39", "1.12 A40"},
    {"PasswordWord", kPassword, "1.12 A40", ""},
};

struct Fault {
  const char* name;
  FsOpMask ops;
  int error;
};

const Fault kFaults[] = {
    {"open EACCES", Mask(FsOp::kOpen), EACCES},
    {"read EIO", Mask(FsOp::kRead) | Mask(FsOp::kReadAt), EIO},
    {"write EIO", kWriteOps, EIO},
    {"write ENOSPC", kWriteOps, ENOSPC},
};

class StageFaults : public ::testing::TestWithParam<StageCase> {
 protected:
  void SetUp() override {
    testing::MakeInstallation(dir_.path() + "bbs");
    ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
    const StageCase& c = GetParam();
    const Chain& chain = ProductionChain();
    // Bring the installation to the stage's entry version with the stages before it.
    const size_t before = c.stage == kPassword ? chain.stages.size() : c.stage;
    Run(Chain{chain.stages.subspan(0, before), nullptr}, false);
    ASSERT_EQ(StoredVersion(), c.entry);
    start_ = Snapshot();
    const std::string out = RunStage();
    ASSERT_FALSE(Failed(out)) << out;
    reference_ = Masked(Snapshot());
    Restore(start_);
  }

  std::string Run(const Chain& chain, bool password) {
    std::string out;
    CaptureOutput capture(out);
    const char* argv[] = {"upgrade", "PASSWORD"};
    RunUpgrade(chain, password ? 2 : 1, argv);
    return out;
  }

  std::string RunStage() {
    const StageCase& c = GetParam();
    const Chain& chain = ProductionChain();
    if (c.stage == kPassword) return Run(Chain{{}, chain.password}, true);
    return Run(Chain{chain.stages.subspan(c.stage, 1), nullptr}, false);
  }

  // A failed run says so: the stage's files were restored, or the stage could not begin, or
  // the run could not start.
  static bool Failed(const std::string& out) {
    for (const std::string& sign :
         {kRestored, std::string("UNABLE TO BACK UP"), std::string("UNABLE TO WRITE"),
          std::string("UNABLE TO READ"), std::string("Error opening FARLON.DAT"),
          std::string("An error occured during conversion.")}) {
      if (out.find(sign) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  Tree start_;
  Tree reference_;
};

TEST_P(StageFaults, AFailedRunChangesNothingAndTheNextRunCompletes) {
  const StageCase& c = GetParam();
  const std::string committed = *c.next != '\0' ? c.next : c.entry;
  for (const Fault& fault : kFaults) {
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
      Restore(start_);
      std::string out;
      bool fired = false;
      {
        FaultFileSystem faults;
        ScopedFileSystem scope(faults);
        faults.FailNth(n, fault.error, false, fault.ops);
        out = RunStage();
        fired = faults.fired();
      }
      const Tree now = Snapshot();
      if (!fired) {
        EXPECT_EQ(Differences(Masked(now), reference_), "") << fault.name;
        break;
      }
      SCOPED_TRACE(std::string(fault.name) + " at operation " + std::to_string(n) + ":\n" + out);
      if (Failed(out)) {
        ++failures;
        EXPECT_EQ(out.find("Success\n" + kRestored), std::string::npos);
        EXPECT_EQ(StoredVersion(), c.entry);
        EXPECT_EQ(Differences(now, start_), "");
        RunStage();
      } else {
        // A fault on a file that the stage may pass over (one that does not exist).
        EXPECT_EQ(StoredVersion(), committed);
      }
      const Tree after = Masked(Snapshot());
      if (out.find("CANNOT CREATE NEW SCAN FILE") != std::string::npos && !Failed(out)) {
        // A base without settings whose new scan file could not be made simply has none.
        for (const auto& [rel, bytes] : after) EXPECT_EQ(bytes, reference_.at(rel)) << rel;
      } else {
        EXPECT_EQ(Differences(after, reference_), "");
      }
      EXPECT_EQ(StoredVersion(), committed);
      ASSERT_LT(n, 2000u);
    }
    EXPECT_GT(failures, 0u) << fault.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, StageFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StageCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace upgrade
