#include "support/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/console.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

const ByteVec kOld = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'};

// "a/f.dat" (mode 0640) written through WriteUnderThisNameOnly and the descriptor it leaves; in
// the cases with a second name, "b/other" shares the file; with a link, "f.dat" in the current
// directory is a symbolic link to "a/f.dat".
TEST(WriteUnderThisNameOnly, AFileWithOtherNamesIsWrittenAsACopyOfItsOwn) {
  struct Case {
    const char* name;
    bool second_name;
    bool through_link;
  };
  const Case cases[] = {
      {"one name", false, false},
      {"a second name", true, false},
      {"a second name, written through a symbolic link", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeDir("a");
    MakeDir("b");
    WriteFile("a/f.dat", kOld);
    ASSERT_EQ(chmod("a/f.dat", 0640), 0);
    if (c.second_name) {
      ASSERT_EQ(link("a/f.dat", "b/other"), 0);
    }
    if (c.through_link) {
      ASSERT_EQ(symlink((dir / "a/f.dat").c_str(), "f.dat"), 0);
    }
    const std::string path = c.through_link ? "f.dat" : "a/f.dat";
    const ino_t before = LStat("a/f.dat").st_ino;

    int fd = -1;
    ASSERT_EQ(SystemFs().Open(path, Intent::kReadWrite, &fd), 0);
    std::string told;
    {
      Console console(nullptr, &told);
      const IoStatus own = WriteUnderThisNameOnly(SystemFs(), path, "a/f.tmp", &fd, console);
      ASSERT_TRUE(own.ok()) << own.error().path;
    }
    size_t put = 0;
    ASSERT_EQ(SystemFs().WriteAt(fd, 0, "new", 3, &put), 0);
    ASSERT_EQ(SystemFs().Close(fd), 0);

    const ByteVec written = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a'};
    EXPECT_EQ(ReadFile("a/f.dat"), written);
    EXPECT_FALSE(Exists("a/f.tmp"));
    EXPECT_EQ(LStat("a/f.dat").st_mode & 07777, 0640u);
    if (c.through_link) {
      EXPECT_TRUE(S_ISLNK(LStat("f.dat").st_mode));
    }
    if (c.second_name) {
      EXPECT_EQ(ReadFile("b/other"), kOld);
      EXPECT_NE(LStat("a/f.dat").st_ino, before);
      EXPECT_EQ(LStat("a/f.dat").st_nlink, 1u);
      EXPECT_NE(told.find("a/f.dat has other names"), std::string::npos) << told;
      EXPECT_EQ(testing::Lines(told).size(), 1u) << told;
    } else {
      EXPECT_EQ(LStat("a/f.dat").st_ino, before);
      EXPECT_EQ(told, "");
    }
  }
}

// Whichever step fails, the other name keeps the old content, nothing is left at the temporary
// name, and the failure names its step; until the rename the descriptor is still the old file's,
// from the rename on it is closed.
TEST(WriteUnderThisNameOnly, AFailedStepLeavesTheOtherNameAndNoTemporaryFile) {
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    TempDir dir;
    WriteFile("f.dat", kOld);
    ASSERT_EQ(link("f.dat", "other"), 0);
    int fd = -1;
    ASSERT_EQ(SystemFs().Open("f.dat", Intent::kReadWrite, &fd), 0);
    const int old_fd = fd;
    FaultFileSystem faults;
    faults.FailNth(n, EIO);
    std::string told;
    IoStatus own;
    {
      Console console(nullptr, &told);
      own = WriteUnderThisNameOnly(faults, "f.dat", "f.tmp", &fd, console);
    }
    SystemFs().Close(fd);
    EXPECT_EQ(ReadFile("other"), kOld);
    EXPECT_EQ(ReadFile("f.dat"), kOld);
    EXPECT_FALSE(Exists("f.tmp"));
    if (!faults.fired()) {
      EXPECT_TRUE(own.ok());
      EXPECT_NE(LStat("f.dat").st_ino, LStat("other").st_ino);
      break;
    }
    // A failed removal of what stood at the temporary name, or of the old file's descriptor,
    // harms nothing.
    if (own.ok()) continue;
    ++failures;
    EXPECT_EQ(own.error().error, EIO);
    EXPECT_FALSE(own.error().path.empty());
    // Only the directory's flush comes after the rename; the old file's descriptor is closed
    // before the rename, which Windows refuses over an open file.
    if (own.error().what == IoAction::kReplace) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(LStat("f.dat").st_ino, LStat("other").st_ino);
    } else if (own.error().what != IoAction::kFlush || own.error().path == "f.tmp") {
      EXPECT_EQ(fd, old_fd);
      EXPECT_EQ(LStat("f.dat").st_ino, LStat("other").st_ino);
    }
    ASSERT_LT(n, 100u);
  }
  EXPECT_GE(failures, 6u);  // stat, create, copy, flush, rename, directory flush at least
}

// The current directory and two under it share one file system; "gone/" does not exist. Each
// file system is flushed once, a missing directory is passed over, and a directory that cannot
// be looked at is flushed all the same, since it may hold a file of the pass.
TEST(FlushFileSystems, FlushesEachFileSystemOnceAndPassesOverMissingDirectories) {
  struct Case {
    const char* name;
    int stat_error;  // of "a/"
    uint64_t flushes;
  };
  const Case cases[] = {
      {"all looked at", 0, 1},
      {"a/ cannot be looked at", EACCES, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeDir("a");
    MakeDir("b");
    FaultFileSystem watch;
    if (c.stat_error != 0) watch.FailPath("a/", c.stat_error, Mask(FsOp::kStat));
    const IoStatus flushed = FlushFileSystems(watch, {"", "a/", "b/", "gone/"});
    EXPECT_TRUE(flushed.ok()) << c.name << ": " << flushed.error().path;
    EXPECT_EQ(watch.count(FsOp::kSyncFileSystem), c.flushes) << c.name;
    EXPECT_EQ(watch.count_on("gone/"), 1u) << c.name;  // looked at, never flushed
  }
}

TEST(FlushFileSystems, AFailedFlushNamesItsDirectory) {
  TempDir dir;
  MakeDir("a");
  FaultFileSystem faults;
  faults.FailPath("a/", EIO, Mask(FsOp::kSyncFileSystem));
  const IoStatus flushed = FlushFileSystems(faults, {"a/"});
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().what, IoAction::kFlush);
  EXPECT_EQ(flushed.error().error, EIO);
  EXPECT_EQ(flushed.error().path, "a/");
}

}  // namespace
}  // namespace upgrade
