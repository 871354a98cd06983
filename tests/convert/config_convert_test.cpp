/*
 * Runs the two configuration passes on a farlon.dat built in the test and compares the resulting
 * bytes, the printed line and the returned bool. The fixture wraps both passes in one helper, so a
 * test can swap the real file system for one that injects failures. The success cases pin exact
 * offsets in a 5282-byte record, and the failure cases require the old file to survive until
 * complete new content replaces it through farlon.tmp. When both passes run, the first must come
 * first, because it clears ranges that the second fills.
 */
#include "convert/config_convert.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>

#include "convert/users/password.h"
#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/config_file.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::FaultLoop;
using testing::FaultRun;
using testing::MakeConfig;
using testing::PutString;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kTitle = "Updating Base configuration to 1.12 : ";

// The ranges the first pass clears, as offset and size.
constexpr std::pair<size_t, size_t> kCleared[] = {
    {13, 4},    {1137, 21}, {2586, 210}, {4391, 22}, {4414, 22},
    {4471, 33}, {4525, 1},  {4639, 7},   {4735, 31}, {4883, 399},
};

// The source string is a length byte at 503 followed by its characters from 504. That lies outside
// every cleared range, so the first pass can read it again on a repeated run.
ByteVec ConfigWithSource(const std::string& source) {
  ByteVec rec = MakeConfig("1.12 A37", "data/", "/bbs/");
  PutString(rec, 503, source);
  return rec;
}

class ConfigPasses : public ::testing::Test {
 public:
  // Each pass with every file access through `fs`.
  bool RunFirst(FileSystem& fs = SystemFs()) { return RunPass(fs, Update112Cfg); }
  bool RunSecond(FileSystem& fs = SystemFs()) { return RunPass(fs, Update112CfgAgain); }

 protected:
  // Output is appended to out_, so two passes in one test leave two title lines, and loops must
  // clear it before each run. The temporary Installation lives until the call returns, long enough
  // for the pass to use it.
  bool RunPass(FileSystem& fs, bool (*pass)(const Installation&, RunContext&)) {
    Console console(&out_, nullptr);
    RunContext run(console, DefaultPasswordCrypto());
    return pass(Installation(fs), run);
  }

  TempDir dir_;
  std::string out_;
};

TEST_F(ConfigPasses, FirstPassChangesOnlyItsRanges) {
  const ByteVec before = ConfigWithSource("HELLO");
  WriteFile("farlon.dat", before);
  ASSERT_TRUE(RunFirst());
  EXPECT_EQ(out_, std::string(kTitle) + "Success\n");

  ByteVec expected = before;
  for (auto [offset, size] : kCleared) std::memset(expected.data() + offset, 0, size);
  // These two bytes and the string at 4558 lie outside the cleared ranges, so the order of
  // clearing and setting does not matter here. "HELLO" gives length 5 at 4558 and characters at
  // 4559 to 4563.
  expected[4727] = 1;
  expected[4728] = 0;
  expected[4558] = 5;
  std::memcpy(expected.data() + 4559, "HELLO", 5);  // 4564 to 4638 keep their bytes
  const ByteVec after = ReadFile("farlon.dat");
  ASSERT_EQ(after.size(), 5282u);
  for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], expected[i]) << "offset " << i;
  EXPECT_FALSE(Exists("farlon.tmp"));
}

TEST_F(ConfigPasses, FirstPassCutsTheCopiedStringTo80) {
  ByteVec before = ConfigWithSource("");
  // The length byte claims 200 characters, but the destination holds 80, at 4559 to 4638. An 81st
  // would land on 4639, where a cleared range starts.
  before[503] = 200;
  for (size_t i = 0; i < 200; ++i) before[504 + i] = static_cast<uint8_t>('A' + i % 26);
  WriteFile("farlon.dat", before);
  ASSERT_TRUE(RunFirst());
  const ByteVec after = ReadFile("farlon.dat");
  EXPECT_EQ(after[4558], 80);
  EXPECT_TRUE(std::equal(after.begin() + 4559, after.begin() + 4639, before.begin() + 504));
  EXPECT_EQ(after[503], 200);  // the source stays
}

TEST_F(ConfigPasses, AppliedTwiceGivesTheSameBytes) {
  WriteFile("farlon.dat", ConfigWithSource("twice"));
  ASSERT_TRUE(RunFirst());
  const ByteVec once = ReadFile("farlon.dat");
  ASSERT_TRUE(RunFirst());
  EXPECT_EQ(ReadFile("farlon.dat"), once);
}

TEST_F(ConfigPasses, LongerFileIsCutToOneRecord) {
  ByteVec before = ConfigWithSource("x");
  // The 718 bytes past 5282 must be dropped. The long file is written again before the second
  // pass, since the first has already cut it.
  before.resize(6000, 0x55);
  WriteFile("farlon.dat", before);
  ASSERT_TRUE(RunFirst());
  EXPECT_EQ(ReadFile("farlon.dat").size(), 5282u);
  WriteFile("farlon.dat", before);
  ASSERT_TRUE(RunSecond());
  EXPECT_EQ(ReadFile("farlon.dat").size(), 5282u);
}

// The order matters: the first pass clears 2586 to 2795 and 4883 to 5281, so running it last would
// wipe the groups and the tail checked here.
TEST_F(ConfigPasses, BothPassesGiveTheGroupsAndTheTail) {
  WriteFile("farlon.dat", ConfigWithSource("x"));
  ASSERT_TRUE(RunFirst());
  ASSERT_TRUE(RunSecond());
  EXPECT_EQ(out_, std::string(kTitle) + "Success\n" + kTitle + "Success\n");
  const ByteVec rec = ReadFile("farlon.dat");
  for (size_t i = 2586; i < 2656; ++i) ASSERT_EQ(rec[i], 0) << i;
  const ByteVec group = {0, 0, 9, 0, 232, 3, 0, 0, 1, 19};
  const std::string text = "YYYY.MM.DD HH:II:SS";
  // Four 35-byte groups fill 2656 to 2795. Each has ten leading bytes, the last being 19, the
  // length of the text, then the text itself and six zero bytes.
  for (size_t start : {2656, 2691, 2726, 2761}) {
    EXPECT_TRUE(std::equal(group.begin(), group.end(), rec.begin() + start)) << start;
    EXPECT_EQ(std::string(rec.begin() + start + 10, rec.begin() + start + 29), text);
    for (size_t i = start + 29; i < start + 35; ++i) EXPECT_EQ(rec[i], 0) << i;
  }
  EXPECT_EQ(rec[4124], 50);
  const ByteVec tail = {1, 7, 0, 0, 0, 0, 232, 3, 0, 0};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), rec.begin() + 4883));
  for (size_t i = 4893; i < 5282; ++i) ASSERT_EQ(rec[i], 0) << i;
}

TEST_F(ConfigPasses, MissingFileCannotBeOpened) {
  EXPECT_FALSE(RunFirst());
  EXPECT_FALSE(RunSecond());
  EXPECT_EQ(out_,
            std::string(kTitle) + "CANNOT OPEN FARLON.DAT\n" + kTitle + "CANNOT OPEN FARLON.DAT\n");
  EXPECT_FALSE(Exists("farlon.dat"));
}

// With 4000 of 5282 bytes the read fails after the title is printed and before anything is
// replaced.
TEST_F(ConfigPasses, ShortFileIsNotRewritten) {
  ByteVec before = ConfigWithSource("x");
  before.resize(4000);
  WriteFile("farlon.dat", before);
  EXPECT_FALSE(RunFirst());
  EXPECT_EQ(out_, std::string(kTitle) + "UNABLE TO READ FARLON.DAT\n");
  EXPECT_EQ(ReadFile("farlon.dat"), before);
}

TEST_F(ConfigPasses, FailureMessagesNameTheFile) {
  struct Case {
    FsOp op;
    const char* message;
  };
  const Case cases[] = {
      {FsOp::kRead, "UNABLE TO READ FARLON.DAT"},
      {FsOp::kWrite, "UNABLE TO WRITE FARLON.DAT"},
      {FsOp::kSync, "UNABLE TO FLUSH FARLON.DAT"},
      {FsOp::kRename, "UNABLE TO REPLACE FARLON.DAT"},
  };
  for (const Case& c : cases) {
    const ByteVec before = ConfigWithSource("x");
    WriteFile("farlon.dat", before);
    FaultFileSystem faults;
    // Failing just the first operation of the kind lets the cleanup still remove farlon.tmp. The
    // messages name farlon.dat even though the new bytes go to the temporary file.
    faults.FailNth(1, EIO, false, Mask(c.op));
    out_.clear();
    EXPECT_FALSE(RunFirst(faults));
    EXPECT_EQ(out_, std::string(kTitle) + c.message + "\n");
    EXPECT_EQ(ReadFile("farlon.dat"), before) << c.message;
    EXPECT_FALSE(Exists("farlon.tmp"));
  }
}

// Every single operation of either pass is made to fail in turn, once alone and once with every
// later operation failing too: farlon.dat then holds either its old or its complete new bytes,
// and "Success" is printed only with the new ones.
TEST_F(ConfigPasses, NoFaultLeavesAnIncompleteFile) {
  const ByteVec before = ConfigWithSource("fault");
  WriteFile("farlon.dat", before);
  ASSERT_TRUE(RunFirst());
  const ByteVec first = ReadFile("farlon.dat");
  ASSERT_TRUE(RunSecond());
  const ByteVec second = ReadFile("farlon.dat");

  struct Pass {
    bool (ConfigPasses::*run)(FileSystem&);
    const ByteVec& input;
    const ByteVec& output;
  };
  // The second pass starts from the first one's output. The table keeps references, so these
  // arrays must outlive the loops.
  const Pass passes[] = {{&ConfigPasses::RunFirst, before, first},
                         {&ConfigPasses::RunSecond, first, second}};
  for (const Pass& pass : passes) {
    for (bool sticky : {false, true}) {
      bool ok = false;
      const uint64_t fired = FaultLoop(
          {.sticky = sticky, .limit = 100},
          [&](FaultFileSystem& faults) {
            // The input is restored without going through the faulty file system, so this write
            // can't be the one that fails.
            WriteFile("farlon.dat", pass.input);
            out_.clear();
            ok = (this->*pass.run)(faults);
          },
          [&](const FaultRun& run) {
            const ByteVec now = ReadFile("farlon.dat");
            if (ok) {
              EXPECT_EQ(now, pass.output) << "op " << run.n;
            } else {
              // New bytes are accepted after a failure too, since an operation may fail once the
              // replacement has been made. A mixture of old and new is not.
              EXPECT_TRUE(now == pass.input || now == pass.output) << "op " << run.n;
              EXPECT_EQ(out_.find("Success"), std::string::npos) << "op " << run.n;
            }
            // With every later operation failing, even removing the temporary file fails; a
            // later run empties it again.
            if (!sticky) {
              EXPECT_FALSE(Exists("farlon.tmp")) << "op " << run.n;
            }
          });
      // Guards against a loop in which no fault was ever injected, which would prove nothing.
      EXPECT_GT(fired, 0u) << sticky;
    }
  }
}

TEST_F(ConfigPasses, AShortWriteNeverReplacesTheFile) {
  const ByteVec before = ConfigWithSource("short");
  WriteFile("farlon.dat", before);
  FaultFileSystem faults;
  // A write that stores part of the record must count as a failure, with the same message as a
  // write that fails outright.
  faults.ShortWriteNth(1, 1000);
  EXPECT_FALSE(RunFirst(faults));
  EXPECT_EQ(out_, std::string(kTitle) + "UNABLE TO WRITE FARLON.DAT\n");
  EXPECT_EQ(ReadFile("farlon.dat"), before);
}

}  // namespace
}  // namespace upgrade
