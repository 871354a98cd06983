// The option words of the built program: what each prints, its exit status, and that none of
// them reads farlon.dat or changes a byte of the installation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::Lines;
using testing::MakeConfig;
using testing::MakeDir;
using testing::RunProgram;
using testing::SnapshotTree;
using testing::TempDir;
using testing::VersionLines;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;

// An installation that a run would convert: any file access by an option would show.
void WriteInstallation(const TempDir& dir) {
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.10 A11", dir / "data/", dir.path()));
  WriteFile("data/users.dat", ByteVec(1536 * 2 + 7, 0x41));
}

TEST(OptionWords, HelpNamesEveryWordAndTheExitStatuses) {
  for (const char* word : {"--help", "-h"}) {
    TempDir dir;
    WriteInstallation(dir);
    const auto before = SnapshotTree(dir.path());
    auto r = RunProgram(kBinary, {word});
    EXPECT_EQ(r.status, 0) << word;
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << word;
    EXPECT_EQ(lines[0], "Usage: upgrade [PASSWORD | --check | --help | --version]") << word;
    for (const char* mention : {"PASSWORD", "--check", "-h, --help", "--version", "Exit status",
                                "upgrade(1)", "farlon.dat"}) {
      EXPECT_NE(r.out.find(mention), std::string::npos) << word << " " << mention;
    }
    // Usage text only: no banner, no version lines.
    EXPECT_EQ(r.out.find("Current data file version"), std::string::npos) << word;
    EXPECT_EQ(SnapshotTree(dir.path()), before) << word;
  }
}

TEST(OptionWords, VersionIsTheBannerVersionAndACopyright) {
  TempDir dir;
  WriteInstallation(dir);
  const auto before = SnapshotTree(dir.path());
  auto r = RunProgram(kBinary, {"--version"});
  EXPECT_EQ(r.status, 0);
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The version is what follows the last space of the first line; the banner carries it too.
  const std::string& first = lines[0];
  EXPECT_EQ(first.substr(0, first.find(' ')), "upgrade");
  const std::string version = first.substr(first.rfind(' ') + 1);
  EXPECT_EQ(version, "A43");
  EXPECT_EQ(first, "upgrade 1.12 A43");
  EXPECT_NE(kBanner.find("v1.12 A43"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("Copyright ", 0), 0u);
  EXPECT_EQ(SnapshotTree(dir.path()), before);
}

TEST(OptionWords, NeedNoInstallation) {
  // No farlon.dat at all, and one that cannot be opened for writing (a directory in its place):
  // the options still answer.
  for (bool config_is_directory : {false, true}) {
    TempDir dir;
    if (config_is_directory) MakeDir("farlon.dat");
    const auto before = SnapshotTree(dir.path());
    for (const char* word : {"--help", "-h", "--version"}) {
      auto r = RunProgram(kBinary, {word});
      EXPECT_EQ(r.status, 0) << word;
      EXPECT_EQ(r.out.find("Error opening FARLON.DAT"), std::string::npos) << word;
    }
    EXPECT_EQ(SnapshotTree(dir.path()), before);
  }
}

TEST(OptionWords, OnlyExactWordsAreOptions) {
  // Anything else is a plain first argument: on up-to-date data a normal run says so.
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A40", dir / "data/", dir.path()));
  const std::string up_to_date =
      kBanner + VersionLines("1.12 A40") + "No actions to take, your data files are up to date\n";
  for (const char* word : {"--HELP", "-H", "--Version", "help", "--help ", " --help", "-help",
                           "--version=1", "--hel", "--check ", "--CHECK", "-c", "--"}) {
    auto r = RunProgram(kBinary, {word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, up_to_date) << "[" << word << "]";
  }
}

TEST(OptionWords, OnlyTheFirstArgumentCounts) {
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A40", dir / "data/", dir.path()));
  auto r = RunProgram(kBinary, {"extra", "--help"});
  EXPECT_EQ(r.out, kBanner + VersionLines("1.12 A40") +
                       "No actions to take, your data files are up to date\n");
  auto v = RunProgram(kBinary, {"--version", "--help"});
  EXPECT_EQ(Lines(v.out).at(0), "upgrade 1.12 A43");
}

}  // namespace
}  // namespace upgrade
