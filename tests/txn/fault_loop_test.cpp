// Every stage, and the run of the word PASSWORD, on a small generated installation with one file
// operation after another of each kind failing, once alone and once for good: a run that fails
// leaves every file and the stored version as they were (or a journal from which the next run puts
// them back), and a clean run afterwards gives the bytes of a run that never failed.
#include "tests/testing/fault_loop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/loop_step.h"
#include "tests/testing/stage_tables.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::EveryFaultKind;
using testing::FaultKind;
using testing::FaultLoop;
using testing::FaultPlan;
using testing::FaultRun;
using testing::kLatest;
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
  // Extra bases name the files of the first message and file base through other spellings.
  bool aliased = false;
};

constexpr size_t kPassword = 99;

// The case by its name, so that the test's name does not change with the addresses of a build.
void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.name;
}

const StageCase kCases[] = {
    {"LastreadGroupsIndexes", 0, "1.10 A11", "1.12 A3"},
    {"Themes", 1, "1.12 A3", "1.12 A19"},
    {"Scans", 2, "1.12 A19", "1.12 A37"},
    {"ConfigUsersBasesServersEvents", 3, "1.12 A37", "1.12 A39"},
    {"PasswordsConfigAgain", 4, "1.12 A39", "1.12 A40"},
    {"PasswordWord", kPassword, kLatest, ""},
    // The stages that handle the bases' own files, over bases that share them.
    {"AliasedLastreadGroupsIndexes", 0, "1.10 A11", "1.12 A3", true},
    {"AliasedScans", 2, "1.12 A19", "1.12 A37", true},
};

TEST(StageTables, TheFaultLoopHasEveryStage) {
  std::vector<testing::StageRow> rows;
  for (const StageCase& c : kCases) {
    if (c.stage == kPassword || c.aliased) continue;
    EXPECT_EQ(c.stage, rows.size()) << c.name << " is not in the order of the chain";
    rows.push_back({c.entry, c.next});
  }
  testing::ExpectEveryStage("The fault loop's cases (kCases in tests/txn/fault_loop_test.cpp)",
                            rows);
}

// Kinds of operation that a stage need not make: a run queries no free space (only the check of
// an installation does). Their faults are tried where a stage makes them.
constexpr FsOpMask kMadeByChoice = Mask(FsOp::kSpace);

// Faults of a kind that a stage makes many of are spread over it: at most this many per kind.
constexpr uint64_t kRunsPerKind = 24;

class StageFaults : public ::testing::TestWithParam<StageCase> {
 protected:
  void SetUp() override {
    testing::MakeInstallation(dir_.path() + "bbs");
    ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
    const StageCase& c = GetParam();
    const Chain& chain = ProductionChain();
    // Bring the installation to the stage's entry version with the stages before it.
    const size_t before = c.stage == kPassword ? chain.stages.size() : c.stage;
    Run(SystemFs(), Chain{chain.stages.subspan(0, before), nullptr}, false);
    ASSERT_EQ(StoredVersion(), c.entry);
    if (c.aliased) testing::AddAliasedBases(testing::Spelling::kAliased);
    start_ = Snapshot();
    std::string out;
    {
      FaultFileSystem counting;
      out = RunStage(counting);
      for (size_t op = 0; op < static_cast<size_t>(FsOp::kCount); ++op) {
        counts_[op] = counting.count(static_cast<FsOp>(op));
      }
    }
    ASSERT_FALSE(Failed(out)) << out;
    reference_ = Masked(Snapshot());
    Restore(start_);
  }

  std::string Run(FileSystem& fs, const Chain& chain, bool password) {
    std::string out;
    Console console(&out, errors_);
    const char* argv[] = {"upgrade", "PASSWORD"};
    RunUpgrade(fs, chain, console, password ? 2 : 1, argv);
    return out;
  }

  std::string RunStage(FileSystem& fs, bool password_word = true) {
    const StageCase& c = GetParam();
    const Chain& chain = ProductionChain();
    if (c.stage == kPassword) return Run(fs, Chain{{}, chain.password}, password_word);
    return Run(fs, Chain{chain.stages.subspan(c.stage, 1), nullptr}, false);
  }

  // The tree without the journal and backups, which only the next run may remove when a fault
  // hit their removal.
  static Tree WithoutLeftovers(const Tree& tree) {
    Tree out;
    for (const auto& [rel, bytes] : tree) {
      if (!rel.starts_with("data/upgrade.jnl") && !rel.starts_with("data/upgrade.undo.")) {
        out[rel] = bytes;
      }
    }
    return out;
  }

  // How many operations of the kinds a clean run of the stage makes.
  uint64_t CountOf(FsOpMask ops) const {
    uint64_t sum = 0;
    for (size_t op = 0; op < counts_.size(); ++op) {
      if ((ops & Mask(static_cast<FsOp>(op))) != 0) sum += counts_[op];
    }
    return sum;
  }

  // A failed run says so: the stage's files were restored (or are left for the next run to
  // restore), or the stage could not begin, or the run could not start.
  static bool Failed(const std::string& out) {
    for (const std::string& sign :
         {kRestored, std::string("UNABLE TO BACK UP"), std::string("UNABLE TO WRITE"),
          std::string("UNABLE TO READ"), std::string("Error opening FARLON.DAT"),
          std::string("UNABLE TO RESTORE"), std::string("Unable to lock"),
          std::string("does not exist"), std::string("cannot be reached"),
          std::string("FARLON.DAT is too short"),
          std::string("An error occured during conversion.")}) {
      if (out.find(sign) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  Tree start_;
  Tree reference_;
  // Where standard error goes while a run of the loop runs: a string, or the process's own.
  std::string* errors_ = nullptr;
  std::array<uint64_t, static_cast<size_t>(FsOp::kCount)> counts_{};
};

TEST_P(StageFaults, AFailedRunChangesNothingAndTheNextRunCompletes) {
  const StageCase& c = GetParam();
  const std::string committed = *c.next != '\0' ? c.next : c.entry;
  for (const FaultKind& kind : EveryFaultKind()) {
    const uint64_t made = CountOf(kind.ops);
    if (made == 0 && (kind.ops & ~kMadeByChoice) == 0) continue;
    ASSERT_GT(made, 0u) << kind.name << ": the stage makes no such operation";
    for (const bool sticky : {false, true}) {
      const FaultPlan plan{kind.ops, kind.error, sticky,
                           std::max<uint64_t>(1, made / kRunsPerKind) * testing::LoopStep()};
      std::string out;
      std::string errors;
      const uint64_t fired = FaultLoop(
          plan,
          [&](FaultFileSystem& faults) {
            Restore(start_);
            errors.clear();
            errors_ = &errors;
            out = RunStage(faults);
            errors_ = nullptr;
          },
          [&](const FaultRun& run) {
            testing::NoDiskWait disk;
            const Tree now = Snapshot();
            if (!run.fired) {
              EXPECT_EQ(Differences(Masked(now), reference_), "") << kind.name;
              return;
            }
            SCOPED_TRACE(std::string(kind.name) + (sticky ? " for good" : " alone") +
                         " at operation " + std::to_string(run.n) + ":\n" + out);
            if (Failed(out)) {
              // Never silent: a failure after a conversion said Success is named on standard
              // error.
              if (out.find("Success\n" + kRestored) != std::string::npos) {
                EXPECT_NE(errors.find(std::string("upgrade: stopped at data version ") + c.entry),
                          std::string::npos)
                    << errors;
              }
              EXPECT_EQ(StoredVersion(), c.entry);
              // A restore that itself failed leaves the journal, and the next run restores.
              if (out.find("UNABLE TO RESTORE") == std::string::npos) {
                EXPECT_EQ(Differences(WithoutLeftovers(now), start_), "");
              }
              RunStage(disk);
            } else {
              // A fault that the stage passes over (a file that does not exist, a link that
              // becomes a copy, a leftover that is not there).
              EXPECT_EQ(StoredVersion(), committed);
              // A journal or backup that a committed stage could not remove: the next run
              // removes it and puts nothing back. After the word's run that next run is a plain
              // one, as the sysop's would be: the word again would redo the work and hide a
              // restore of the files it had replaced.
              if (WithoutLeftovers(now).size() != now.size()) {
                const std::string next = RunStage(disk, false);
                EXPECT_EQ(next.find("An earlier run stopped during a stage"), std::string::npos)
                    << next;
              }
            }
            const Tree after = Masked(Snapshot());
            if (out.find("CANNOT CREATE NEW SCAN FILE") != std::string::npos && !Failed(out)) {
              // A base without settings whose new scan file could not be made simply has none.
              for (const auto& [rel, bytes] : after) EXPECT_EQ(bytes, reference_.at(rel)) << rel;
            } else {
              EXPECT_EQ(Differences(after, reference_), "");
            }
            EXPECT_EQ(StoredVersion(), committed);
          });
      EXPECT_GT(fired, 0u) << kind.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, StageFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StageCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace upgrade
