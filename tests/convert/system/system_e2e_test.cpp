// The built program on a temporary installation at data version 1.12 A3: the theme stage.
#include <gtest/gtest.h>

#include <string>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kClosing;
using testing::kRestored;

using testing::MakeConfig;
using testing::MakeDir;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// Runs the built program as a separate process on a small installation and checks its exit status,
// both output streams and the files it leaves. The data version in farlon.dat decides where a run
// starts, so both tests begin at 1.12 A3, where the theme stage comes first. In one test that
// stage succeeds and the following one stops the run; in the other the theme stage itself fails.
const std::string kBinary = UPGRADE_BINARY;

// Ends just before the theme stage's result, so each test appends the words it expects.
const std::string kStart = testing::kBanner + testing::VersionLines("1.12 A3") +
                           "Updating Theme definitions: 1.10 -> 1.12 : ";

ByteVec OldTheme(uint8_t first) {
  ByteVec rec(768);
  // The two records start at 1 and 60 and so hold different values, which shows a record converted
  // twice or out of order.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(first + i % 50);
  rec[4] = 3;  // str 20 at 4: "ABC"
  rec[5] = 'A';
  rec[6] = 'B';
  rec[7] = 'C';
  for (size_t i = 0; i < 10; ++i) rec[570 + i] = static_cast<uint8_t>(100 + i);
  return rec;
}

TEST(SystemEndToEnd, ThemeStageRecordsTheNextVersion) {
  TempDir dir;
  MakeDir("data");
  const ByteVec config = MakeConfig("1.12 A3", "data/", dir.path());
  WriteFile("farlon.dat", config);
  ByteVec themes = OldTheme(1);
  const ByteVec second = OldTheme(60);
  themes.insert(themes.end(), second.begin(), second.end());
  // Less than a whole record, so it is dropped: 1636 bytes hold two records of 768, which become 2
  // * 576 = 1152.
  themes.insert(themes.end(), 100, 0xEE);  // 1636 bytes
  WriteFile("data/theme.dat", themes);

  // The stage after it fails: there is no user file.
  auto r = testing::RunProgramStreams(kBinary);
  // The run fails as a whole, yet the version it names is already the one the theme stage
  // recorded.
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(
      testing::WithoutSummary(r.err).starts_with("upgrade: stopped at data version 1.12 A19: "))
      << r.err;
  EXPECT_EQ(r.out.substr(0, kStart.size() + 5), kStart + "DONE\n");
  // Without this check the subtraction below would wrap around on a shorter output.
  ASSERT_GE(r.out.size(), kClosing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kClosing.size()), kClosing);

  const ByteVec now = ReadFile("data/theme.dat");
  ASSERT_EQ(now.size(), 1152u);
  for (size_t base : {0u, 576u}) {
    // A length byte and 20 characters: the pattern bytes behind "ABC" must have been cleared.
    EXPECT_EQ(ByteVec(now.begin() + base + 4, now.begin() + base + 25),
              (ByteVec{3, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ByteVec(now.begin() + base + 398, now.begin() + base + 402), (ByteVec{93, 9, 91, 9}));
    EXPECT_EQ(ByteVec(now.begin() + base + 499, now.begin() + base + 515),
              (ByteVec{1, 0, 9, 1, 9, 9, 105, 106, 11, 0, 108, 7, 7, 15, 31, 27}));
  }
  EXPECT_EQ(now[0], 1);
  EXPECT_EQ(now[576], 60);
  EXPECT_FALSE(testing::Exists("data/theme.new"));

  // Only the version moved on: 8 characters of "1.12 A19" behind its length byte.
  ByteVec expected = config;
  const std::string next = "1.12 A19";
  // The old version has 7 characters, so the length byte changes along with the text.
  expected[0] = 8;
  for (size_t i = 0; i < next.size(); ++i) expected[1 + i] = static_cast<uint8_t>(next[i]);
  EXPECT_EQ(ReadFile("farlon.dat"), expected);
}

// Unlike the server and event conversions, which report success when their file is missing, the
// theme stage stops the run.
TEST(SystemEndToEnd, MissingThemeFileEndsTheRun) {
  TempDir dir;
  MakeDir("data");
  const ByteVec config = MakeConfig("1.12 A3", "data/", dir.path());
  WriteFile("farlon.dat", config);

  auto r = testing::RunProgramStreams(kBinary);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStart + "Unable to open theme.dat\n" + kRestored);
  EXPECT_EQ(r.err,
            "upgrade: stopped at data version 1.12 A3: data/theme.dat: No such file or directory; "
            "fix this and run upgrade again\n");
  // The version must not move, or the next run would skip the theme stage.
  EXPECT_EQ(ReadFile("farlon.dat"), config);
  EXPECT_FALSE(testing::Exists("data/theme.dat"));
  EXPECT_FALSE(testing::Exists("data/theme.new"));
}

}  // namespace
}  // namespace upgrade
