// The sample-installation generator: reproducible trees, the sizes of its files, what it prints
// and its command line.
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
using testing::RunProgramStreams;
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
  ASSERT_EQ(RunProgram(kMakeSample, {"inst"}).status, 0);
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
}

// Users with a password (str 15 at 70 of each 1536-byte record), counted from the file.
uint32_t UsersWithPassword(const ByteVec& users) {
  uint32_t n = 0;
  for (size_t at = 0; at + 1536 <= users.size(); at += 1536) n += users[at + 70] != 0;
  return n;
}

// A run prints one summary line for a person; --counts adds one line for scripts. Both figures
// are counted here from the tree written.
TEST(MakeSample, PrintsASummaryAndCountsOnRequest) {
  TempDir dir;
  const auto plain = RunProgramStreams(kMakeSample, {"inst", "--seed", "4", "--users", "40"});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  const auto tree = Tree("inst");
  const uint32_t with_password = UsersWithPassword(tree.at("data/users.dat"));
  ASSERT_GT(with_password, 0u);
  ASSERT_LT(with_password, 40u);
  uint64_t bytes = 0;
  for (const auto& [name, content] : tree) bytes += content.size();

  const std::string summary = dir.path() + "inst/: 40 users (" + std::to_string(with_password) +
                              " with a password), 4 message bases, 3 file bases of 10 files, " +
                              std::to_string(tree.size()) + " files, " + std::to_string(bytes) +
                              " bytes\n";
  EXPECT_EQ(plain.out, summary);
  EXPECT_EQ(plain.out.find("passwords="), std::string::npos);

  std::filesystem::remove_all("inst");
  const auto counted =
      RunProgramStreams(kMakeSample, {"inst", "--seed", "4", "--users", "40", "--counts"});
  ASSERT_EQ(counted.status, 0);
  EXPECT_EQ(counted.out, summary + "users=40 passwords=" + std::to_string(with_password) +
                             " files=" + std::to_string(tree.size()) +
                             " bytes=" + std::to_string(bytes) + "\n");
  EXPECT_TRUE(Tree("inst") == tree);  // --counts changes only what is printed
}

TEST(MakeSample, HelpGoesToStandardOutput) {
  TempDir dir;
  for (const char* help : {"--help", "-h"}) {
    const auto r = RunProgramStreams(kMakeSample, {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, "") << help;
    EXPECT_EQ(r.out.rfind("Usage: make_sample DIR", 0), 0u) << help;
    EXPECT_NE(r.out.find("--counts"), std::string::npos) << help;
  }
  EXPECT_EQ(RunProgramStreams(kMakeSample, {"inst", "--users", "3", "-h"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists("inst"));  // help writes nothing
}

// A wrong argument writes nothing and says why on standard error, with the usage, status 2.
TEST(MakeSample, WrongArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{}, "name the DIR"},
      {{"inst", "--bogus"}, "unknown option --bogus"},
      {{"inst", "other"}, "one DIR only"},
      {{"inst", "--preset", "huge"}, "--preset is small or large, not 'huge'"},
      {{"inst", "--users"}, "--users needs a value"},
      {{"inst", "--users", "many"}, "--users takes a count"},
      {{"inst", "--files", "-1"}, "--files takes a count"},
      {{"inst", "--mbases", "100000001"}, "--mbases takes a count"},
      {{"inst", "--seed", "x"}, "--seed takes a number"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto r = RunProgramStreams(kMakeSample, c.args);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.rfind(std::string("make_sample: ") + c.why, 0), 0u) << args << ": " << r.err;
    EXPECT_NE(r.err.find("Usage: make_sample DIR"), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists("inst")) << args;
  }
}

// A directory that cannot be made is a failure to write, not a wrong argument.
TEST(MakeSample, UnwritableDirectoryFailsWithStatusOne) {
  TempDir dir;
  testing::WriteFile("plain", {1});
  const auto r = RunProgramStreams(kMakeSample, {"plain/inst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("make_sample: cannot create directory", 0), 0u) << r.err;
}

// The formats keep paths in 80-character fields. A folder short enough for the data and the
// message-base paths (12 characters under it) but not for the file-base paths (13) must fail,
// not write file bases that name a folder cut short.
TEST(MakeSample, APathTooLongForItsFieldIsRefused) {
  TempDir dir;
  const std::string base = std::filesystem::current_path().string() + "/";
  ASSERT_LT(base.size(), 68u);
  const std::string inst = base + std::string(68 - base.size() - 1, 'x') + "/";
  ASSERT_EQ(inst.size(), 68u);
  ASSERT_EQ((inst + "msgs/mb0004/").size(), 80u);
  const auto r = RunProgramStreams(kMakeSample, {inst});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("path longer than 80 characters: " + inst + "files/fb0001/"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace upgrade
