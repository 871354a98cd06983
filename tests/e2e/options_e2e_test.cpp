// The option words of the built program: what each prints, its exit status, and that none of
// them reads farlon.dat or changes a byte of the installation; an unknown option is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::kLatest;
using testing::Lines;
using testing::MakeConfig;
using testing::MakeDir;
using testing::RunProgram;
using testing::RunProgramStreams;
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
    for (const char* mention :
         {"PASSWORD", "--check", "-h, --help", "--version", "Exit status", "upgrade(1)",
          "farlon.dat", "farlon-upgrade", "MIT licence", "standard output could not be written"}) {
      EXPECT_NE(r.out.find(mention), std::string::npos) << word << " " << mention;
    }
    // Usage text only: no banner, no version lines.
    EXPECT_EQ(r.out.find("Current data file version"), std::string::npos) << word;
    EXPECT_EQ(SnapshotTree(dir.path()), before) << word;
  }
}

TEST(OptionWords, VersionIsTheBannerVersionAsThePackageSpellsItWithCopyrightAndLicence) {
  TempDir dir;
  WriteInstallation(dir);
  const auto before = SnapshotTree(dir.path());
  auto r = RunProgram(kBinary, {"--version"});
  EXPECT_EQ(r.status, 0);
  // The version after the last space is the package's "1.12a43" for the banner's "v1.12 A43".
  ASSERT_NE(kBanner.find("v1.12 A43"), std::string::npos);
  EXPECT_EQ(r.out,
            "upgrade 1.12a43\n"
            "Copyright (C) 2026 the upgrade developers\n"
            "License MIT: free to use, copy, change and share; it comes with no warranty\n");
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

// Every first argument that begins with '-' and names no option: a mistyped --check above all.
const char* const kUnknownOptions[] = {
    "--dry-run", "-x",      "--hlep",   "-V",        "-",           "--",
    "--check=1", "--HELP",  "-H",       "-c",        "-help",       "--hel",
    "--help ",   "--CHECK", "--check ", "--Version", "--version=1", "-password",
};

std::string Refusal(const std::string& word) {
  return "upgrade: unrecognized option '" + word +
         "'\nTry 'upgrade --help' for more information.\n";
}

TEST(OptionWords, UnknownOptionsAreRefusedBeforeAnythingIsLookedAt) {
  // A convertible installation (a run would change it), none at all, and one that another run
  // holds: the refusal is the same in each, so nothing was opened, locked or read first.
  enum class Setup { kConvertible, kNoInstallation, kLockedByAnotherRun };
  for (Setup setup : {Setup::kConvertible, Setup::kNoInstallation, Setup::kLockedByAnotherRun}) {
    TempDir dir;
    if (setup != Setup::kNoInstallation) WriteInstallation(dir);
    const int lock = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    if (setup == Setup::kLockedByAnotherRun) {
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    const auto before = SnapshotTree(dir.path());
    ASSERT_EQ(before.empty(), setup == Setup::kNoInstallation);
    for (const char* word : kUnknownOptions) {
      std::string trace = "[";
      trace += word;
      trace += "] setup ";
      trace += std::to_string(static_cast<int>(setup));
      SCOPED_TRACE(trace);
      const auto r = RunProgramStreams(kBinary, {word, "--help"});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, Refusal(word));
      EXPECT_EQ(SnapshotTree(dir.path()), before);
    }
    close(lock);
  }
}

TEST(OptionWords, OtherWordsAreNoOptions) {
  // A first argument that does not begin with '-' is a plain word: on up-to-date data a normal
  // run says so, and only the password word would do more.
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, dir / "data/", dir.path()));
  const std::string up_to_date =
      kBanner + VersionLines(kLatest) + "No actions to take, your data files are up to date\n";
  for (const char* word : {"help", " --help", "check", "version", "PASSWORDS", " -x", ""}) {
    const auto r = RunProgramStreams(kBinary, {word});
    EXPECT_EQ(r.status, 0) << "[" << word << "]";
    EXPECT_EQ(r.out, up_to_date) << "[" << word << "]";
    EXPECT_EQ(r.err, "") << "[" << word << "]";
  }
}

TEST(OptionWords, OnlyTheFirstArgumentCounts) {
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, dir / "data/", dir.path()));
  auto r = RunProgram(kBinary, {"extra", "--help"});
  EXPECT_EQ(r.out, kBanner + VersionLines(kLatest) +
                       "No actions to take, your data files are up to date\n");
  auto v = RunProgram(kBinary, {"--version", "--help"});
  EXPECT_EQ(Lines(v.out).at(0), "upgrade 1.12a43");
  // An unknown option after the first argument is never looked at.
  auto later = RunProgramStreams(kBinary, {"extra", "--dry-run"});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(later.out, kBanner + VersionLines(kLatest) +
                           "No actions to take, your data files are up to date\n");
}

// Standard output on a full device, where every write fails: the text that was all an option had
// to give is lost, so the option ends with 1 and says why on standard error, once. The refusal
// of an unknown option writes nothing there and keeps its own status.
TEST(OptionWords, OutputThatCannotBeWrittenEndsWithOneAndIsNamed) {
  if (!testing::Exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, dir / "data/", dir.path()));
  // The check would say that the data is up to date: its 1 below comes from the lost output.
  ASSERT_EQ(RunProgram(kBinary, {"--check"}).status, 0);
  const auto before = SnapshotTree(dir.path());
  const std::string lost = "upgrade: cannot write to standard output: No space left on device\n";
  struct Case {
    const char* word;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"--help", 1, lost},
      {"-h", 1, lost},
      {"--version", 1, lost},
      {"--check", 1, lost},
      {"--dry-run", 2, Refusal("--dry-run")},
  };
  for (const Case& c : cases) {
    const auto r = testing::RunProgramOutputTo("/dev/full", kBinary, {c.word});
    EXPECT_EQ(r.status, c.status) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
  }
  EXPECT_EQ(SnapshotTree(dir.path()), before);
}

}  // namespace
}  // namespace upgrade
