// The sample-installation generator: reproducible trees and the sizes of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/le.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;

const std::string kMakeSample = MAKE_SAMPLE_BINARY;

// Every regular file under `root`, by its path relative to `root`.
std::map<std::string, ByteVec> Tree(const std::string& root) {
  std::map<std::string, ByteVec> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      tree[std::filesystem::relative(entry.path(), root).string()] =
          ReadFile(entry.path().string());
    }
  }
  return tree;
}

std::string Str(const ByteVec& rec, size_t offset) {
  return std::string(rec.begin() + offset + 1, rec.begin() + offset + 1 + rec.at(offset));
}

TEST(MakeSample, SameSeedGivesTheSameTree) {
  TempDir dir;
  const std::vector<std::string> args = {"inst", "--seed", "5", "--users", "30", "--files", "25"};
  ASSERT_EQ(RunProgram(kMakeSample, args).status, 0);
  const auto first = Tree("inst");
  std::filesystem::remove_all("inst");
  ASSERT_EQ(RunProgram(kMakeSample, args).status, 0);
  const auto second = Tree("inst");
  EXPECT_GT(first.size(), 15u);
  EXPECT_TRUE(first == second);

  std::filesystem::remove_all("inst");
  ASSERT_EQ(
      RunProgram(kMakeSample, {"inst", "--seed", "6", "--users", "30", "--files", "25"}).status, 0);
  EXPECT_NE(Tree("inst").at("data/users.dat"), first.at("data/users.dat"));
}

TEST(MakeSample, SmallPresetFiles) {
  TempDir dir;
  auto r = RunProgram(kMakeSample, {"inst"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("passwords="), std::string::npos);
  const std::string root = dir.path() + "inst/";

  const ByteVec config = ReadFile("inst/farlon.dat");
  ASSERT_EQ(config.size(), 5282u);
  EXPECT_EQ(Str(config, 0), "1.10 A11");
  EXPECT_EQ(Str(config, 17), root);            // SystemPath
  EXPECT_EQ(Str(config, 98), root + "data/");  // DataPath

  struct Size {
    const char* file;
    size_t bytes;
  };
  const Size sizes[] = {
      {"data/users.dat", 12 * 1536}, {"data/mbases.dat", 4 * 640},  {"data/fbases.dat", 3 * 495},
      {"data/groups_g.dat", 3 * 63}, {"data/groups_f.dat", 3 * 63}, {"data/theme.dat", 2 * 768},
      {"data/servers.dat", 3 * 128}, {"data/event.dat", 3 * 412},   {"data/fb0001.dir", 10 * 121},
  };
  for (const Size& s : sizes)
    EXPECT_EQ(ReadFile("inst/" + std::string(s.file)).size(), s.bytes) << s.file;

  // The first message base keeps its own files in its own directory (Path at 157, FileName at
  // 116); its lastread file holds 16-byte records naming users by record number.
  const ByteVec mbases = ReadFile("inst/data/mbases.dat");
  EXPECT_EQ(Str(mbases, 116), "mb0001");
  EXPECT_EQ(Str(mbases, 157), root + "msgs/mb0001/");
  const ByteVec jlr = ReadFile("inst/msgs/mb0001/mb0001.jlr");
  ASSERT_FALSE(jlr.empty());
  EXPECT_EQ(jlr.size() % 16, 0u);
  EXPECT_EQ(ReadFile("inst/msgs/mb0001/mb0001.scn").size() % 2, 0u);
  const ByteVec fscan = ReadFile("inst/data/fb0001.scn");
  EXPECT_TRUE(fscan.size() == 12 * 5 || fscan.size() == 6 * 5) << fscan.size();

  EXPECT_EQ(Str(ReadFile("inst/data/fbases.dat"), 104), "fb0001");  // FileName of a file base

  // Permanent indexes (int32 at 0) are unique and are not the record numbers, so that a
  // conversion that mixes the two up shows.
  const ByteVec users = ReadFile("inst/data/users.dat");
  std::set<int32_t> perm;
  for (size_t k = 0; k < 12; ++k) {
    const int32_t idx = GetLEI32(users.data() + k * 1536);
    EXPECT_NE(idx, static_cast<int32_t>(k + 1));
    perm.insert(idx);
  }
  EXPECT_EQ(perm.size(), 12u);

  // Some users have a password (str 15 at 70), some have none.
  size_t with_password = 0;
  for (size_t k = 0; k < 12; ++k) with_password += users[k * 1536 + 70] != 0;
  EXPECT_GT(with_password, 0u);
  EXPECT_LT(with_password, 12u);
}

TEST(MakeSample, SizesFollowTheOptions) {
  TempDir dir;
  ASSERT_EQ(RunProgram(kMakeSample,
                       {"inst", "--users", "5", "--mbases", "2", "--fbases", "1", "--files", "7"})
                .status,
            0);
  EXPECT_EQ(ReadFile("inst/data/users.dat").size(), 5 * 1536u);
  EXPECT_EQ(ReadFile("inst/data/mbases.dat").size(), 2 * 640u);
  EXPECT_EQ(ReadFile("inst/data/fbases.dat").size(), 495u);
  EXPECT_EQ(ReadFile("inst/data/fb0001.dir").size(), 7 * 121u);
  EXPECT_TRUE(std::filesystem::is_directory("inst/msgs/mb0002"));

  EXPECT_NE(RunProgram(kMakeSample, {"inst", "--preset", "huge"}).status, 0);
  EXPECT_NE(RunProgram(kMakeSample, {}).status, 0);
}

}  // namespace
}  // namespace upgrade
