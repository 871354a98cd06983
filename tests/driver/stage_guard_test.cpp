// The guard a stage works through: every operation on a listed name goes through its directory as
// the list found it, whichever moment the directory is swapped for a link to another user's
// directory; nothing outside the list is created, written or removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "driver/stage_files.h"
#include "support/fresh_file.h"
#include "support/io_error.h"
#include "tests/testing/swapping_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;
using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Every entry under `dir`: a regular file by its bytes, anything else as empty.
std::map<std::string, ByteVec> TreeOf(const std::string& dir) {
  std::map<std::string, ByteVec> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    tree[rel] = entry.is_regular_file() && !entry.is_symlink() ? ReadFile(entry.path().string())
                                                               : ByteVec{};
  }
  return tree;
}

int WriteOne(FileSystem& fs, int fd) {
  const char byte = 'x';
  size_t put = 0;
  const int e = fs.Write(fd, &byte, 1, &put);
  fs.Close(fd);
  return e;
}

struct Operation {
  const char* name;
  std::function<int(FileSystem&)> run;
};

const Operation kOperations[] = {
    {"create a temporary",
     [](FileSystem& fs) {
       int fd = -1;
       const int e = CreateFresh(fs, "base/a.newscn", FileOwner{}, &fd);
       return e != 0 ? e : WriteOne(fs, fd);
     }},
    {"write a listed file",
     [](FileSystem& fs) {
       int fd = -1;
       const int e = fs.Open("base/a.scn", Intent::kReadWrite, &fd);
       return e != 0 ? e : WriteOne(fs, fd);
     }},
    {"rename over a listed file",
     [](FileSystem& fs) { return fs.Rename("base/a.new", "base/a.scn"); }},
    {"remove a listed file", [](FileSystem& fs) { return fs.Unlink("base/a.scn"); }},
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // The tree as each case starts from, and the list of the stage's files made over it.
  void Fresh() {
    fs::remove_all("base");
    fs::remove_all("base.away");
    fs::remove_all("outside");
    fs::create_directories("base");
    fs::create_directories("outside");
    WriteFile("base/a.scn", {1, 2});
    WriteFile("base/a.new", {3});
    WriteFile("outside/a.scn", {7, 7});
    WriteFile("outside/a.new", {8});
    Installation inst(SystemFs());
    FileList files(inst);
    files.Replaced("base/a.scn");
    files.Temporary("base/a.newscn");
    files.Temporary("base/a.new");
    list_ = files.Take();
    ASSERT_TRUE(list_.error.empty()) << list_.error;
    start_ = TreeOf("base");
  }

  // The base directory swapped for a link to the other user's directory.
  static void Swap() {
    fs::rename("base", "base.away");
    fs::create_directory_symlink(fs::absolute("outside"), "base");
  }

  TempDir dir_;
  StageFileList list_;
  std::map<std::string, ByteVec> start_;
};

TEST_F(Guard, ADirectorySwappedAtAnyPointIsNeverWrittenIn) {
  for (const Operation& op : kOperations) {
    // How many operations of the file layer the guarded operation makes.
    uint64_t made = 0;
    {
      Fresh();
      testing::SwappingFileSystem counting("", 0, [] {});
      StageGuard guard(counting, list_);
      ASSERT_EQ(op.run(guard), 0) << op.name;
      made = counting.seen();
    }
    ASSERT_GT(made, 2u) << op.name;
    uint64_t refused = 0;
    uint64_t done_in_listed = 0;
    for (uint64_t n = 1; n <= made; ++n) {
      SCOPED_TRACE(std::string(op.name) + ", the directory swapped before operation " +
                   std::to_string(n));
      Fresh();
      const testing::TreeSnapshot outside = testing::SnapshotTree("outside");
      testing::SwappingFileSystem swapping("", n, Swap);
      StageGuard guard(swapping, list_);
      const int e = op.run(guard);
      ASSERT_TRUE(swapping.swapped());
      EXPECT_EQ(testing::SnapshotTree("outside"), outside);
      // Refused, or done in the directory the list found, which now has another name.
      if (e != 0) {
        EXPECT_EQ(e, kChangedDuringRun);
        EXPECT_EQ(TreeOf("base.away"), start_);
        ++refused;
      } else {
        EXPECT_NE(TreeOf("base.away"), start_);
        ++done_in_listed;
      }
    }
    // Swaps before the directory's check are refused, those after it are done where the list
    // said.
    EXPECT_GT(refused, 0u) << op.name;
    EXPECT_GT(done_in_listed, 0u) << op.name;
  }
}

TEST_F(Guard, OnlyListedNamesAreTouchedAndEachAsTheListFoundIt) {
  StageGuard guard(SystemFs(), list_);
  int fd = -1;
  // Outside the list: no create, write or removal; a read goes through, a write to it does not.
  EXPECT_EQ(guard.Open("outside/a.new", Intent::kCreate, &fd), kChangedDuringRun);
  EXPECT_EQ(guard.Unlink("outside/a.scn"), kChangedDuringRun);
  EXPECT_EQ(guard.Rename("base/a.new", "outside/a.scn"), kChangedDuringRun);
  ASSERT_EQ(guard.Open("outside/a.scn", Intent::kReadWrite, &fd), 0);
  size_t put = 0;
  EXPECT_EQ(guard.WriteAt(fd, 0, "z", 1, &put), kChangedDuringRun);
  EXPECT_EQ(guard.Truncate(fd, 0), kChangedDuringRun);
  guard.Close(fd);
  EXPECT_EQ(ReadFile("outside/a.scn"), (ByteVec{7, 7}));

  // A listed file swapped for a link, or for another file, after the list.
  fs::rename("base/a.scn", "base/a.scn.away");
  fs::create_symlink(fs::absolute("outside/a.scn"), "base/a.scn");
  EXPECT_EQ(guard.Open("base/a.scn", Intent::kReadWrite, &fd), kChangedDuringRun);
  fs::remove("base/a.scn");
  WriteFile("base/a.scn", {1, 2});
  EXPECT_EQ(guard.Open("base/a.scn", Intent::kReadWrite, &fd), kChangedDuringRun);
  // Gone: a listed file does not go away by itself.
  fs::remove("base/a.scn");
  EXPECT_EQ(guard.Open("base/a.scn", Intent::kReadWrite, &fd), kChangedDuringRun);
  EXPECT_EQ(ReadFile("outside/a.scn"), (ByteVec{7, 7}));

  // What the guard itself renames into place is the file expected there from then on.
  fs::rename("base/a.scn.away", "base/a.scn");
  ASSERT_EQ(guard.Rename("base/a.new", "base/a.scn"), 0);
  ASSERT_EQ(guard.Open("base/a.scn", Intent::kReadWrite, &fd), 0);
  guard.Close(fd);
  EXPECT_EQ(ReadFile("base/a.scn"), ByteVec{3});
}

}  // namespace
}  // namespace upgrade
