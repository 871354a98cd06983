// Runs the built program in a temporary installation and looks at its output, its exit status
// and the bytes of farlon.dat.
#include <gtest/gtest.h>

#include <string>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::kClosing;
using testing::MakeConfig;
using testing::ReadFile;
using testing::RunProgram;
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
  const ByteVec rec = MakeConfig("1.12 A40");
  WriteFile("farlon.dat", rec);
  const std::string up_to_date =
      kBanner + VersionLines("1.12 A40") + "No actions to take, your data files are up to date\n";
  struct Case {
    std::vector<std::string> args;
    bool password;
  };
  const Case cases[] = {
      {{}, false},
      {{"PASSWORD"}, true},
      {{"password"}, true},
      {{"PassWord", "extra"}, true},
      {{" PASSWORD"}, false},
      {{"PASSWORDS"}, false},
      {{"upgrade"}, false},
  };
  for (const Case& c : cases) {
    auto r = RunProgram(kBinary, c.args);
    EXPECT_EQ(r.status, 0);
    const std::string arg = c.args.empty() ? "" : c.args[0];
    if (c.password) {
      // The password run prints neither the up-to-date line nor the closing lines.
      EXPECT_EQ(r.out.find("No actions to take"), std::string::npos) << arg;
      EXPECT_EQ(r.out.find("Complete!"), std::string::npos) << arg;
      EXPECT_EQ(r.out.rfind(kBanner + VersionLines("1.12 A40"), 0), 0u) << arg;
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

}  // namespace
}  // namespace upgrade
