// Runs the built program in a temporary installation and looks at its output, its exit status
// and the bytes of farlon.dat.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::kClosing;
using testing::kLatest;
using testing::MakeConfig;
using testing::MakeDir;
using testing::MakeLog;
using testing::ReadFile;
using testing::RunProgram;
using testing::SnapshotTree;
using testing::TempDir;
using testing::VersionLines;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;

TEST(EndToEnd, NoConfigurationFile) {
  TempDir dir;
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Error opening FARLON.DAT run this in root Farlon directory\n");
}

TEST(EndToEnd, ShortConfigurationFileIsRefused) {
  TempDir dir;
  ByteVec rec = MakeConfig("1.10 A11");
  rec.resize(341);
  WriteFile("farlon.dat", rec);
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner +
                       "FARLON.DAT is too short: it holds 341 bytes of the 5282 of a configuration "
                       "record\n");
  EXPECT_EQ(ReadFile("farlon.dat"), rec);
}

TEST(EndToEnd, UpToDateData) {
  TempDir dir;
  const ByteVec rec = MakeConfig(kLatest);
  WriteFile("farlon.dat", rec);
  const std::string up_to_date =
      kBanner + VersionLines(kLatest) + "No actions to take, your data files are up to date\n";
  struct Case {
    std::vector<std::string> args;
    bool password;
  };
  const Case cases[] = {
      {{}, false},
      {{"PASSWORD"}, true},
      {{"password"}, true},
      {{"PassWord"}, true},
  };
  for (const Case& c : cases) {
    auto r = RunProgram(kBinary, c.args);
    EXPECT_EQ(r.status, 0);
    const std::string arg = c.args.empty() ? "" : c.args[0];
    if (c.password) {
      // The password run prints neither the up-to-date line nor the closing lines.
      EXPECT_EQ(r.out.find("No actions to take"), std::string::npos) << arg;
      EXPECT_EQ(r.out.find("Complete!"), std::string::npos) << arg;
      EXPECT_EQ(r.out.rfind(kBanner + VersionLines(kLatest), 0), 0u) << arg;
    } else {
      EXPECT_EQ(r.out, up_to_date) << arg;
    }
    EXPECT_EQ(ReadFile("farlon.dat"), rec);
  }
}

TEST(EndToEnd, VersionOutsideTheChain) {
  TempDir dir;
  for (const std::string version : {"1.12 a40", "1.11 A1", ""}) {
    const ByteVec rec = MakeConfig(version);
    WriteFile("farlon.dat", rec);
    auto r = RunProgram(kBinary);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + VersionLines(version) + kClosing) << version;
    EXPECT_EQ(ReadFile("farlon.dat"), rec);
  }
}

TEST(EndToEnd, DataPathNamingNoDirectory) {
  TempDir dir;
  const ByteVec rec = MakeConfig("1.10 A11", "/no/such/bbs/data/");
  WriteFile("farlon.dat", rec);
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + VersionLines("1.10 A11") +
                       "Data directory /no/such/bbs/data/ does not exist: check DataPath in "
                       "FARLON.DAT\n");
  EXPECT_EQ(ReadFile("farlon.dat"), rec);
}

TEST(EndToEnd, DataPathNamingAFile) {
  TempDir dir;
  WriteFile("data", {1});
  const ByteVec rec = MakeConfig("1.12 A37", "data/");
  WriteFile("farlon.dat", rec);
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile("farlon.dat"), rec);
}

// A DataPath that names the data directory without its separator would make every data file
// look missing: refused before anything is read, also when the length byte is 255 and the path
// is the field's 80 characters. The check says the same.
TEST(EndToEnd, DataPathWithoutItsSeparatorIsRefused) {
  TempDir dir;
  ASSERT_LT(dir.path().size(), 70u);
  const std::string data = dir / "data";
  // A directory whose path is exactly the field's 80 characters.
  const std::string long_dir = dir.path() + std::string(80 - dir.path().size(), 'd');
  ASSERT_EQ(long_dir.size(), 80u);
  MakeDir(data);
  MakeDir(long_dir);
  WriteFile(data + "/users.dat", ByteVec(1536, 7));
  const std::string fix_in_field =
      "the directory's path and its separator must fit in 80 characters";
  struct Case {
    const char* what;
    std::string data_path;
    bool length_255;
    std::string named;  // the path the line names
    std::string fix;
  };
  const Case cases[] = {
      {"absolute", data, false, data, "write it as " + data + "/"},
      {"relative", "data", false, "data", "write it as data/"},
      {"length byte 255", long_dir, true, long_dir, fix_in_field},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string version : {"1.10 A11", "1.12 A37"}) {
      ByteVec rec = MakeConfig(version, c.data_path);
      if (c.length_255) rec[98] = 255;
      WriteFile("farlon.dat", rec);
      const auto before = SnapshotTree(dir.path());
      const std::string line = "DataPath " + c.named +
                               " in FARLON.DAT is missing its trailing separator: " + c.fix + "\n";
      const std::string why = "DataPath " + c.named +
                              " in farlon.dat is missing its trailing "
                              "separator";
      auto r = testing::RunProgramStreams(kBinary);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kBanner + VersionLines(version) + line);
      EXPECT_EQ(r.err, "upgrade: " + why + "\n");
      auto check = RunProgram(kBinary, {"--check"});
      EXPECT_EQ(check.status, 1);
      EXPECT_EQ(testing::Unwrapped(check.out), kBanner + VersionLines(version) + line +
                                                   "\nA run would refuse to start: " + why + ".\n");
      EXPECT_EQ(SnapshotTree(dir.path()), before);
    }
  }
}

// A DataPath that ends in a file-name prefix, or whose 80 characters (length byte 255) end with
// the separator, names the data files as before: the theme stage converts the (empty) theme file
// found there and records its version.
TEST(EndToEnd, DataPathThatIsAPrefixOrFillsTheFieldStaysValid) {
  TempDir dir;
  ASSERT_LT(dir.path().size(), 70u);
  const std::string long_dir = dir.path() + std::string(79 - dir.path().size(), 'd') + "/";
  ASSERT_EQ(long_dir.size(), 80u);
  MakeDir("data");
  MakeDir(long_dir);
  struct Case {
    const char* what;
    std::string data_path;
    bool length_255;
    std::string theme;
  };
  const Case cases[] = {
      {"file-name prefix", dir / "data/pre", false, dir / "data/pretheme.dat"},
      {"length byte 255", long_dir, true, long_dir + "theme.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.theme, {});
    ByteVec rec = MakeConfig("1.12 A3", c.data_path);
    if (c.length_255) rec[98] = 255;
    WriteFile("farlon.dat", rec);
    auto r = RunProgram(kBinary);
    // The scan stage that follows finds no users.dat there and fails (status 3); the theme
    // stage before it stays done.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Updating Theme"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("separator"), std::string::npos) << r.out;
    // 1.12 A19 recorded over 1.12 A3: length 8, then the characters.
    const ByteVec after = ReadFile("farlon.dat");
    EXPECT_EQ(ByteVec(after.begin(), after.begin() + 9),
              (ByteVec{8, '1', '.', '1', '2', ' ', 'A', '1', '9'}));
    EXPECT_TRUE(testing::Exists(c.theme));
  }
}

// A base file that exists but cannot be read stops its stage before the first routine: the
// line is the title of the routine that needs the file, the failure in place of its result
// word; at the scan stage the scan report follows the title as when the routine cannot open
// the file. Nothing is changed.
TEST(EndToEnd, ABaseFileThatCannotBeReadNamesTheRoutineThatNeedsIt) {
  TempDir dir;
  MakeDir("data");
  const std::string scan_report =
      "Updating Msg/File scan settings to 1.12 : An error occured during conversion.\n"
      "You may need to delete *.scn in the DATA directory\n"
      "and MSGS directory\n";
  struct Case {
    const char* version;
    const char* file;
    std::string lines;
  };
  const Case cases[] = {
      {"1.10 A11", "mbases.dat",
       "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO READ MBASES.DAT\n"},
      {"1.10 A11", "fbases.dat",
       "Creating filebase list indexes           : UNABLE TO READ FBASES.DAT\n"},
      {"1.12 A19", "mbases.dat", scan_report},
      {"1.12 A19", "fbases.dat", scan_report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.file);
    // A directory in the file's place: it exists, and reading it fails even for root.
    const std::string path = std::string("data/") + c.file;
    MakeDir(path);
    WriteFile("data/users.dat", ByteVec(1536, 3));
    const ByteVec rec = MakeConfig(c.version, dir / "data/");
    WriteFile("farlon.dat", rec);
    MakeLog(dir / "data/upgrade.log");
    const auto before = SnapshotTree(dir.path());
    auto r = RunProgram(kBinary);
    EXPECT_EQ(r.out, kBanner + VersionLines(c.version) + c.lines + kClosing);
    EXPECT_EQ(SnapshotTree(dir.path()), before);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace upgrade
