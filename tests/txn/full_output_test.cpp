// The built program with its standard output on /dev/full, where every write fails with ENOSPC:
// the lines are lost, the run is not. It converts exactly what a run with its output converts,
// names the failure once on standard error, and ends with 4 where it would have ended with 0; a
// run that ends otherwise keeps its own status and its own line on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Differences;
using testing::kLatest;
using testing::Masked;
using testing::ReadFile;
using testing::Restore;
using testing::RunProgramOutputTo;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;

const std::string kBinary = UPGRADE_BINARY;
const std::string kLost = "upgrade: cannot write to standard output: No space left on device\n";

std::string WentOnAt(const std::string& version) {
  return "upgrade: the run went on without its output: the data is at version " + version + "\n";
}

// The stored version as farlon.dat keeps it: a length byte and eight characters at offset 0.
void StoreVersion(const std::string& version) {
  ByteVec cfg = ReadFile("farlon.dat");
  ASSERT_GE(cfg.size(), 9u);
  std::fill(cfg.begin(), cfg.begin() + 9, 0);
  testing::PutString(cfg, 0, version);
  testing::WriteFile("farlon.dat", cfg);
}

class FullOutput : public testing::FreshInstallation {
 protected:
  void SetUp() override {
    if (!testing::Exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    FreshInstallation::SetUp();
  }
};

TEST_F(FullOutput, TheWholeChainConvertsAsARunWithItsOutputDoes) {
  const auto seen = testing::RunProgramStreams(kBinary);
  ASSERT_EQ(seen.status, 0) << seen.err;
  ASSERT_EQ(testing::WithoutSummary(seen.err), "");
  ASSERT_EQ(StoredVersion(), kLatest);
  const Tree reference = Masked(Snapshot());
  Restore(start_);

  const auto r = RunProgramOutputTo("/dev/full", kBinary);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(testing::WithoutSummary(r.err), kLost + WentOnAt(kLatest));
  EXPECT_EQ(StoredVersion(), kLatest);
  // Every file as the run with its output left it, and no journal, backup or ".new" file more.
  EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
}

TEST_F(FullOutput, EveryOtherEndKeepsItsStatus) {
  struct Case {
    const char* what;
    void (*setup)();
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"up to date", [] { StoreVersion(kLatest); }, {}, 4, kLost + WentOnAt(kLatest)},
      {"password run", [] { StoreVersion(kLatest); }, {"PASSWORD"}, 4, kLost + WentOnAt(kLatest)},
      {"failed stage",
       [] {
         StoreVersion("1.12 A3");
         ASSERT_EQ(unlink("data/theme.dat"), 0);
       },
       {},
       3,
       "upgrade: stopped at data version 1.12 A3: " + dir_.path() +
           "bbs/data/theme.dat: No such file or directory; fix this and run upgrade again\n" +
           kLost},
      {"refused",
       [] { ASSERT_EQ(unlink("farlon.dat"), 0); },
       {},
       1,
       "upgrade: cannot open farlon.dat for reading and writing: No such file or directory\n" +
           kLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(start_);
    c.setup();
    const Tree before = Snapshot();
    const auto r = RunProgramOutputTo("/dev/full", kBinary, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing::WithoutSummary(r.err), c.err);
    if (c.status != 4) {
      EXPECT_EQ(Differences(Snapshot(), before), "");
    }
  }
}

}  // namespace
}  // namespace upgrade
