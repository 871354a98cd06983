// The built program on an installation whose files have other names: a hard-linked snapshot of
// the whole installation (cp -al, rsync --link-dest), and a lastread file or farlon.dat that
// shares its data with a file outside. The other names keep their content, the installation is
// converted as without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Differences;
using testing::Ended;
using testing::FreshInstallation;
using testing::Masked;
using testing::ReadFile;
using testing::RunProgramStreams;
using testing::Snapshot;
using testing::StoredVersion;
using testing::Tree;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;

class OtherNames : public FreshInstallation {
 protected:
  void SetUp() override {
    FreshInstallation::SetUp();
    const Ended clean = RunProgramStreams(kBinary);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    ASSERT_EQ(StoredVersion(), testing::kLatest);
    converted_ = Masked(Snapshot());
    testing::Restore(start_);
    ASSERT_EQ(StoredVersion(), "1.10 A11");
  }

  // The lastread files of the installation, as relative paths.
  std::vector<std::string> LastreadFiles() const {
    std::vector<std::string> out;
    for (const auto& [rel, bytes] : start_) {
      if (rel.ends_with(".jlr")) out.push_back(rel);
    }
    return out;
  }

  Tree converted_;  // what a run on the installation without other names leaves
};

TEST_F(OtherNames, AHardLinkedSnapshotOfTheInstallationStaysAsItWas) {
  const std::string snapshot = dir_.path() + "snapshot";
  fs::copy(".", snapshot, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  // As the file layer counts names (the standard library on Windows counts one always).
  FileInfo info;
  ASSERT_EQ(SystemFs().Stat(snapshot + "/farlon.dat", &info), 0);
  ASSERT_EQ(info.links, 2u);
  ASSERT_FALSE(LastreadFiles().empty());

  const Ended run = RunProgramStreams(kBinary);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Differences(Snapshot(snapshot), start_), "");
  EXPECT_EQ(Differences(Masked(Snapshot()), converted_), "");
  // Each file written in place is named once, the first time it is written.
  for (const std::string& rel : LastreadFiles()) {
    // The base names its directory by its absolute path, which a Windows build of the generator
    // spells with the system's separator before "bbs".
    EXPECT_NE(run.err.find("bbs/" + rel + " has other names (hard links)"), std::string::npos)
        << run.err;
  }
  EXPECT_NE(run.err.find("farlon.dat has other names (hard links)"), std::string::npos) << run.err;
  EXPECT_EQ(testing::Lines(testing::WithoutSummary(run.err)).size(), LastreadFiles().size() + 1)
      << run.err;
}

// A file of the installation that is another name of a file outside it: the outside file keeps
// its bytes, the installation's file is converted.
TEST_F(OtherNames, AFileSharedWithOneOutsideLeavesTheOutsideFileAsItWas) {
  ASSERT_FALSE(LastreadFiles().empty());
  for (const std::string& rel : {LastreadFiles().front(), std::string("farlon.dat")}) {
    SCOPED_TRACE(rel);
    testing::Restore(start_);
    const std::string outside = dir_.path() + "outside";
    fs::remove(outside);
    fs::create_hard_link(rel, outside);
    const ByteVec before = ReadFile(outside);

    const Ended run = RunProgramStreams(kBinary);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(outside), before);
    EXPECT_EQ(Differences(Masked(Snapshot()), converted_), "");
    EXPECT_NE(run.err.find(rel + " has other names"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace upgrade
