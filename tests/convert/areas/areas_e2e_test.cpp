// Runs the built program on small installations at the data versions that start the area
// stages, and looks at its output and at bytes of the converted files.
#include <gtest/gtest.h>

#include <string>

#include "tests/convert/areas/area_fixture.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::kClosing;
using testing::VersionLines;

using testing::Concat;
using testing::FileBase;
using testing::GetI32;
using testing::kRestored;
using testing::MakeConfig;
using testing::MakeDir;
using testing::MessageBase;
using testing::Patterned;
using testing::PutI32;
using testing::PutString;
using testing::ReadFile;
using testing::RunProgram;
using testing::Slice;
using testing::TempDir;
using testing::Users;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;

ByteVec Lastread(int32_t user_id, uint8_t seed) {
  ByteVec rec = Patterned(16, seed);
  PutI32(rec, 4, user_id);
  return rec;
}

ByteVec Group(const std::string& text, uint8_t seed) {
  ByteVec rec = Patterned(63, seed);
  PutString(rec, 0, text);
  PutString(rec, 31, text);
  return rec;
}

ByteVec ListRecord(const std::string& name) {
  ByteVec rec = Patterned(121, 1);
  PutString(rec, 0, name);
  return rec;
}

// The stages that follow stage 1 run on once their conversions are part of the program; the
// lines of stage 1 and its results stay the same.
TEST(AreasEndToEnd, StageOneFrom110A11) {
  TempDir dir;
  const ByteVec config = MakeConfig("1.10 A11", "data/");
  WriteFile("farlon.dat", config);
  MakeDir("data");
  MakeDir("msgs");
  WriteFile("data/users.dat", Users({5, 17, 9}));
  WriteFile("data/mbases.dat", MessageBase("msgs/", "gen"));
  const ByteVec jlr = Concat({Lastread(2, 1), Lastread(4, 2), Patterned(8, 3)});
  WriteFile("msgs/gen.jlr", jlr);
  WriteFile("data/groups_g.dat", Concat({Group("one", 1), Group("two", 2)}));
  WriteFile("data/fbases.dat", FileBase("FILES"));
  WriteFile("data/FILES.dir", Concat({ListRecord("readme.txt"), ListRecord("")}));

  // The theme stage that follows finds no theme file and ends the run.
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 3);
  const std::string stage1 =
      "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n"
      "Updating group data       : 1.10 -> 1.12 : DONE\n"
      "Creating filebase list indexes           : DONE\n";
  EXPECT_TRUE(r.out.starts_with(kBanner + VersionLines("1.10 A11") + stage1)) << r.out;

  const ByteVec now_jlr = ReadFile("msgs/gen.jlr");
  ASSERT_EQ(now_jlr.size(), 40u);
  EXPECT_EQ(GetI32(now_jlr, 4), 17);
  EXPECT_EQ(GetI32(now_jlr, 20), -1);
  EXPECT_EQ(Slice(now_jlr, 0, 4), Slice(jlr, 0, 4));
  EXPECT_EQ(Slice(now_jlr, 8, 8), Slice(jlr, 8, 8));
  EXPECT_EQ(Slice(now_jlr, 32, 8), Slice(jlr, 32, 8));

  const ByteVec groups = ReadFile("data/groups_g.dat");
  ASSERT_EQ(groups.size(), 134u);
  EXPECT_EQ(GetI32(groups, 0), 1);
  EXPECT_EQ(GetI32(groups, 67), 2);
  EXPECT_EQ(Slice(groups, 67 + 4, 5), (ByteVec{3, 't', 'w', 'o', 0}));

  EXPECT_EQ(ReadFile("data/FILES.dfx"), (ByteVec{0x2E, 0x92, 0x2B, 0x6A, 0x7C, 0xAB, 0x10, 0xD2,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // "1.12 A3" over "1.10 A11": length 7, the eighth character of the old text kept.
  const ByteVec now_config = ReadFile("farlon.dat");
  ASSERT_EQ(now_config.size(), config.size());
  EXPECT_EQ(Slice(now_config, 0, 9), (ByteVec{7, '1', '.', '1', '2', ' ', 'A', '3', '1'}));
  EXPECT_EQ(Slice(now_config, 9, config.size() - 9), Slice(config, 9, config.size() - 9));
}

TEST(AreasEndToEnd, StageThreeFrom112A19) {
  TempDir dir;
  const ByteVec config = MakeConfig("1.12 A19", "data/");
  WriteFile("farlon.dat", config);
  MakeDir("data");
  MakeDir("msgs");
  WriteFile("data/users.dat", Users({42, 7}));
  WriteFile("data/mbases.dat", MessageBase("msgs/", "gen", 1, 2));
  WriteFile("data/fbases.dat", FileBase("FILES", 0));
  WriteFile("msgs/gen.scn", ByteVec{0, 0});
  WriteFile("data/FILES.scn", ByteVec{1, 0xAF, 0x6D, 0xCF, 0x3C, 0, 0x00, 0x00, 0x21, 0x00});

  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(kBanner + VersionLines("1.12 A19") +
                                "Updating Msg/File scan settings to 1.12 : OK\n"))
      << r.out;
  // PermIdx, Scan1, Scan2: the stored Scan1 0 kept, Scan2 forced to 2; the second user has no
  // stored record and gets the defaults 1, 2.
  EXPECT_EQ(ReadFile("msgs/gen.scn"), (ByteVec{0x2A, 0, 0, 0, 0, 2, 7, 0, 0, 0, 1, 2}));
  // PermIdx, Scan, ScanDate as stored.
  EXPECT_EQ(ReadFile("data/FILES.scn"), (ByteVec{0x2A, 0, 0, 0, 1, 0xAF, 0x6D, 0xCF, 0x3C, 7, 0, 0,
                                                 0, 0, 0x00, 0x00, 0x21, 0x00}));
  EXPECT_FALSE(testing::Exists("msgs/gen.newscn"));
  EXPECT_FALSE(testing::Exists("data/FILES.newscn"));
  const ByteVec now_config = ReadFile("farlon.dat");
  ASSERT_EQ(now_config.size(), config.size());
  // The later stages run on in the same run and bring the data to the latest version.
  EXPECT_EQ(Slice(now_config, 0, 9), (ByteVec{8, '1', '.', '1', '2', ' ', 'A', '4', '0'}));
}

// A stage-3 failure leaves the version where it was and reports the scan files.
TEST(AreasEndToEnd, StageThreeWithoutFileBases) {
  TempDir dir;
  const ByteVec config = MakeConfig("1.12 A19", "data/");
  WriteFile("farlon.dat", config);
  MakeDir("data");
  WriteFile("data/users.dat", Users({1}));
  WriteFile("data/mbases.dat", MessageBase("", "gen"));
  WriteFile("gen.scn", ByteVec{1, 1});
  auto r = testing::RunProgramStreams(kBinary);
  EXPECT_EQ(r.status, 3);
  // The stage has no line of its own for the missing base file: the reason names it.
  EXPECT_EQ(r.err,
            "upgrade: stopped at data version 1.12 A19: data/fbases.dat: No such file or "
            "directory; fix this and run upgrade again\n");
  EXPECT_EQ(r.out, kBanner + VersionLines("1.12 A19") +
                       "Updating Msg/File scan settings to 1.12 : An error occured during "
                       "conversion.\n"
                       "You may need to delete *.scn in the DATA directory\n"
                       "and MSGS directory\n" +
                       kRestored + kClosing);
  EXPECT_EQ(ReadFile("gen.scn"), (ByteVec{1, 1}));
  EXPECT_EQ(ReadFile("farlon.dat"), config);
}

}  // namespace
}  // namespace upgrade
