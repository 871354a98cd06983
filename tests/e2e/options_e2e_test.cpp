// The option words of the built program: what each prints, its exit status, and that none of
// them reads farlon.dat or changes a byte of the installation; an unknown option is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/child.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/hooked_file_system.h"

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
    ASSERT_GE(lines.size(), 2u) << word;
    EXPECT_EQ(lines[0], "Usage: upgrade [--no-keep] [PASSWORD]") << word;
    EXPECT_EQ(lines[1], "       upgrade --check | --undo [--force] | --forget | --help | --version")
        << word;
    for (const char* mention :
         {"PASSWORD", "--check", "-h, --help", "--version", "Exit status", "upgrade(1)",
          "--no-keep", "--undo", "--forget",
          "farlon.dat", "farlon-upgrade(1)", "MIT licence", "could not be written",
          "hash the passwords that users.dat still\n                 holds as text",
          "--help and --version: 0"}) {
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

const std::string kHooked = UPGRADE_HOOKED_BINARY;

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

// Every argument counts: a word other than PASSWORD, a second word, an option after the word, an
// option given twice or beside one it does not go with. Each is refused before anything is
// read: under the test build that ends itself at its first file operation the status is still
// 2, with farlon.dat a directory that no open could read the message is the same, and the
// installation is unchanged.
TEST(OptionWords, EveryArgumentIsLookedAtBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto unexpected = [](const std::string& word) {
    return "unexpected argument '" + word + "'";
  };
  const Case cases[] = {
      {{"check"}, unexpected("check")},
      {{"x", "--check"}, unexpected("x")},
      {{"PASSWORD", "--check"}, unexpected("--check")},
      {{"password", "--help"}, unexpected("--help")},
      {{"x", "PASSWORD"}, unexpected("x")},
      {{"PASSWORD", "x"}, unexpected("x")},
      {{"PASSWORD", "password"}, unexpected("password")},
      {{"--check", "--check"}, unexpected("--check")},
      {{"--help", "-h"}, unexpected("-h")},
      {{"--check", "PASSWORD"}, unexpected("PASSWORD")},
      {{"--version", "x"}, unexpected("x")},
      {{"--version", "--check"}, "'--check' cannot be given with '--version'"},
      {{"--check", "--help"}, "'--help' cannot be given with '--check'"},
      {{"--", "PASSWORD"}, "unrecognized option '--'"},
      {{"PASSWORDS"}, unexpected("PASSWORDS")},
      {{" PASSWORD"}, unexpected(" PASSWORD")},
      {{"PASSWORD "}, unexpected("PASSWORD ")},
      {{""}, unexpected("")},
      {{"help"}, unexpected("help")},
      {{"upgrade"}, unexpected("upgrade")},
      {{"extra", "--dry-run"}, unexpected("extra")},
  };
  enum class Setup { kConvertible, kUnreadableConfig };
  for (Setup setup : {Setup::kConvertible, Setup::kUnreadableConfig}) {
    TempDir dir;
    if (setup == Setup::kConvertible) {
      WriteInstallation(dir);
    } else {
      MakeDir("farlon.dat");
    }
    const auto before = SnapshotTree(dir.path());
    for (const Case& c : cases) {
      std::string trace = "setup " + std::to_string(static_cast<int>(setup)) + ":";
      for (const std::string& arg : c.args) trace += " [" + arg + "]";
      SCOPED_TRACE(trace);
      const auto refusal = [&](const std::string& name) {
        return name + ": " + c.message + "\nTry '" + name + " --help' for more information.\n";
      };
      const auto r = RunProgramStreams(kBinary, c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal("upgrade"));
      // The first file operation of any kind would end this build with its own status.
      const auto hooked = testing::RunWith(kHooked, c.args, {{"UPGRADE_CRASH_AT", "1"}});
      EXPECT_EQ(hooked.status, 2);
      EXPECT_EQ(hooked.err, refusal(std::filesystem::path(kHooked).filename().string()));
      EXPECT_EQ(SnapshotTree(dir.path()), before);
    }
    // The hook does end a run at its first operation: a run that reads anything is seen.
    EXPECT_EQ(testing::RunWith(kHooked, {}, {{"UPGRADE_CRASH_AT", "1"}}).status,
              testing::kCrashStatus);
  }
}

// The words that do run: PASSWORD in any case, alone.
TEST(OptionWords, ThePasswordWordInAnyCaseRuns) {
  TempDir dir;
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig(kLatest, dir / "data/", dir.path()));
  for (const char* word : {"PASSWORD", "password", "PassWord"}) {
    const auto r = RunProgramStreams(kBinary, {word});
    EXPECT_EQ(r.status, 0) << word << r.err;
    EXPECT_EQ(r.out.rfind(kBanner + VersionLines(kLatest), 0), 0u) << word;
    EXPECT_EQ(r.out.find("No actions to take"), std::string::npos) << word;
  }
}

// The program under another name, as the package installs it: every line of standard error
// names it, in the hint too, while standard output keeps its documented lines.
TEST(OptionWords, UnderAnotherNameEveryLineNamesIt) {
  const ByteVec start = testing::ReadFile(kBinary);
  if (start.size() >= 2 && start[0] == '#' && start[1] == '!') {
    GTEST_SKIP() << "the program runs through a script here, which names it itself";
  }
  TempDir dir;
  const std::string linked = dir / "bin/farlon-upgrade";
  const std::string copied = dir / "copy/farlon-upgrade";
  MakeDir("bin");
  MakeDir("copy");
  ASSERT_EQ(symlink(kBinary.c_str(), linked.c_str()), 0);
  WriteFile(copied, start);
  ASSERT_EQ(chmod(copied.c_str(), 0755), 0);
  for (const std::string& program : {linked, copied}) {
    SCOPED_TRACE(program);
    MakeDir("bbs");
    ASSERT_EQ(chdir("bbs"), 0);
    const auto every_line_names_it = [](const std::string& err) {
      ASSERT_FALSE(err.empty());
      for (const std::string& line : Lines(err)) {
        EXPECT_TRUE(line.starts_with("farlon-upgrade: ") ||
                    line == "Try 'farlon-upgrade --help' for more information.")
            << line;
      }
    };
    const auto wrong = RunProgramStreams(program, {"check"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err,
              "farlon-upgrade: unexpected argument 'check'\n"
              "Try 'farlon-upgrade --help' for more information.\n");
    const auto unknown = RunProgramStreams(program, {"--dry-run"});
    EXPECT_EQ(unknown.status, 2);
    every_line_names_it(unknown.err);
    // No installation: the documented line on standard output, the reason on standard error.
    const auto none = RunProgramStreams(program);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, kBanner + "Error opening FARLON.DAT run this in root Farlon directory\n");
    EXPECT_EQ(none.err,
              "farlon-upgrade: cannot open farlon.dat for reading and writing: No such file or "
              "directory\n");
    const auto help = RunProgramStreams(program, {"--help"});
    EXPECT_EQ(Lines(help.out).at(0), "Usage: farlon-upgrade [--no-keep] [PASSWORD]");
    // A run that converts, and one that fails a stage: its summary and where the data stands.
    MakeDir("data");
    const std::string bbs = dir / "bbs";
    WriteFile("farlon.dat", MakeConfig("1.12 A3", bbs + "/data/", bbs + "/"));
    WriteFile("data/theme.dat", {});
    const auto failed = RunProgramStreams(program);
    EXPECT_EQ(failed.status, 3) << failed.out;
    every_line_names_it(failed.err);
    EXPECT_NE(failed.err.find("farlon-upgrade: converted the data from 1.12 A3 to 1.12 A19 in "),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("fix this and run farlon-upgrade again\n"), std::string::npos)
        << failed.err;
    const auto check = RunProgramStreams(program, {"--check"});
    EXPECT_EQ(check.err, "");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::filesystem::remove_all(dir / "bbs");
  }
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
