// The lastread, index and scan conversions work on several bases at once where the file system
// takes calls from several threads: what they print, the failure they keep and the files they
// leave are those of the same conversion on one thread.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "convert/areas/file_index.h"
#include "convert/areas/lastread.h"
#include "convert/areas/scan.h"
#include "support/file_system_wrapper.h"
#include "support/parallel_records.h"
#include "tests/convert/areas/area_fixture.h"

namespace upgrade {
namespace {

using testing::AreaTest;
using testing::ByteVec;
using testing::FileBase;
using testing::MakeDir;
using testing::MessageBase;
using testing::Patterned;
using testing::ReadFile;
using testing::Users;
using testing::WriteFile;

constexpr int kBases = 40;

// Fails the open of each path that ends with one of `failing`; the first of them only after a
// pause, so that on several threads the failures of later bases come first.
class FailingOpens : public FileSystemWrapper {
 public:
  FailingOpens(bool concurrent, std::vector<std::string> failing)
      : FileSystemWrapper(SystemFs()), concurrent_(concurrent), failing_(std::move(failing)) {}

  bool ConcurrentCalls() const override { return concurrent_; }
  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    for (size_t i = 0; i < failing_.size(); ++i) {
      if (!path.ends_with(failing_[i])) continue;
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return EIO;
    }
    return FileSystemWrapper::Open(path, intent, fd);
  }

 private:
  const bool concurrent_;
  const std::vector<std::string> failing_;
};

// The bytes of every file under the current directory, by path.
std::map<std::string, ByteVec> Files() {
  std::map<std::string, ByteVec> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
  }
  return files;
}

struct Case {
  const char* name;
  bool (*convert)(const Installation&, RunContext&);
  // The files whose opens fail, the first in base order first.
  std::vector<std::string> failing;
  std::string failure_line;
};

class ParallelBases : public AreaTest, public ::testing::WithParamInterface<Case> {
 protected:
  // 40 message bases with lastread and scan files in two directories (some missing), 40 file
  // bases with their lists (some missing) and scan files, eight users.
  void Build() {
    std::filesystem::remove_all("msgs");
    std::filesystem::remove_all("more");
    std::filesystem::remove_all("data");
    MakeDir("data");
    MakeDir("msgs");
    MakeDir("more");
    WriteFile("data/users.dat", Users({42, 101, 102, 103, 104, 105, 106, 107}));
    ByteVec mbases;
    ByteVec fbases;
    for (int i = 0; i < kBases; ++i) {
      const std::string dir = i % 2 == 0 ? "msgs/" : "more/";
      const std::string name = std::string("m").append(std::to_string(i));
      const ByteVec base = MessageBase(dir, name, static_cast<uint8_t>(i % 3), 1);
      mbases.insert(mbases.end(), base.begin(), base.end());
      // Lastread records name users 0 to 9 by record number; 10 is no user.
      ByteVec lastread = Patterned(16 * static_cast<size_t>(i % 11), static_cast<uint8_t>(i));
      for (size_t r = 0; r < lastread.size() / 16; ++r)
        testing::PutI32(lastread, r * 16 + 4, int32_t(r));
      WriteFile(dir + name + ".jlr", lastread);
      if (i % 4 != 3) WriteFile(dir + name + ".scn", ByteVec(2 * static_cast<size_t>(i % 9), 1));
      const std::string list = std::string("f").append(std::to_string(i));
      const ByteVec fbase = FileBase(list, 0);
      fbases.insert(fbases.end(), fbase.begin(), fbase.end());
      if (i % 5 != 4) WriteFile("data/" + list + ".dir", Patterned(2 * 1024, uint8_t(i)));
      // A stored record for every user: no user gets the time of the run, which two runs differ in.
      WriteFile("data/" + list + ".scn", ByteVec(5 * 8, static_cast<uint8_t>(i)));
    }
    WriteFile("data/mbases.dat", mbases);
    WriteFile("data/fbases.dat", fbases);
  }

  struct Outcome {
    bool ok = false;
    std::string out;
    std::optional<IoError> failure;
    std::map<std::string, ByteVec> files;
  };
  Outcome Convert(bool concurrent, const std::vector<std::string>& failing) {
    Build();
    FailingOpens fs(concurrent, failing);
    Installation inst = Inst(fs);
    Outcome o;
    out_.clear();
    {
      Console console(&out_, nullptr);
      RunContext run(console, DefaultPasswordCrypto());
      o.ok = GetParam().convert(inst, run);
      o.failure = run.failure();
    }
    o.out = out_;
    o.files = Files();
    return o;
  }
};

TEST_P(ParallelBases, SameFilesAsOnOneThread) {
  ASSERT_GE(FileThreads(SystemFs()), 1u);
  const Outcome one = Convert(false, {});
  const Outcome many = Convert(true, {});
  ASSERT_TRUE(one.ok) << one.out;
  EXPECT_TRUE(many.ok) << many.out;
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.files, one.files);
}

// The first failing base in base order is the one told, although later ones failed before it
// in time; no new file of a base after it is left behind.
TEST_P(ParallelBases, FirstFailureInBaseOrderIsTold) {
  const Outcome one = Convert(false, GetParam().failing);
  const Outcome many = Convert(true, GetParam().failing);
  EXPECT_FALSE(one.ok);
  EXPECT_FALSE(many.ok);
  EXPECT_TRUE(one.out.ends_with(GetParam().failure_line + "\n")) << one.out;
  EXPECT_EQ(many.out, one.out);
  ASSERT_TRUE(many.failure.has_value());
  ASSERT_TRUE(one.failure.has_value());
  EXPECT_EQ(many.failure->path, one.failure->path);
  EXPECT_TRUE(many.failure->path.ends_with(GetParam().failing.front())) << many.failure->path;
  for (const auto& [path, bytes] : many.files) EXPECT_FALSE(path.ends_with(".newscn")) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ParallelBases,
    ::testing::Values(
        Case{"Lastread",
             UpdateMessagePointers110,
             {"m5.jlr", "m9.jlr", "m30.jlr"},
             "UNABLE TO OPEN M5.JLR"},
        Case{"Index", UpdateFileIndex110, {"f6.dir", "f7.dir", "f31.dir"}, "UNABLE TO OPEN F6.DIR"},
        Case{"MessageScan", UpdateSCN112, {"m5.scn", "m10.scn", "f2.scn"}, "UNABLE TO OPEN M5.SCN"},
        Case{"FileScan", UpdateSCN112, {"f5.scn", "f9.scn", "f33.scn"}, "UNABLE TO OPEN F5.SCN"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace upgrade
