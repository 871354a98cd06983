#include "support/platform/file_system.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::TempDir;
using testing::WriteFile;

// What each intent opens at a name that holds a file, a symbolic link to it, a FIFO or nothing:
// the create and every open that must not follow a link refuse the link, no open waits on the
// FIFO, and only the look at the entry itself reaches the link and the FIFO without opening them.
TEST(SystemFs, EachIntentOpensWhatItSays) {
  TempDir dir;
  WriteFile("file", ByteVec{'a', 'b'});
  ASSERT_EQ(symlink("file", "link"), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  struct Case {
    const char* name;
    OpenIntent intent;
    int file, link, fifo, missing;  // 0 or the errno of the open
  };
  const Case cases[] = {
      {"read", Intent::kRead, 0, 0, -1, ENOENT},  // -1: not tried, a plain open waits
      {"read and write", Intent::kReadWrite, 0, 0, -1, ENOENT},
      {"guarded read", Intent::kGuardedRead, 0, 0, 0, ENOENT},
      {"guarded read and write", Intent::kGuardedReadWrite, 0, 0, 0, ENOENT},
      {"guarded read, no link", NoFollow(Intent::kGuardedRead), 0, ELOOP, 0, ENOENT},
      {"create", Intent::kCreate, EEXIST, EEXIST, EEXIST, 0},
      {"the entry", Intent::kEntry, 0, 0, 0, ENOENT},
  };
  FileSystem& fs = SystemFs();
  for (const Case& c : cases) {
    const std::pair<const char*, int> names[] = {
        {"file", c.file}, {"link", c.link}, {"fifo", c.fifo}, {"missing", c.missing}};
    for (const auto& [name, expected] : names) {
      if (expected < 0) continue;
      int fd = -1;
      EXPECT_EQ(fs.Open(name, c.intent, &fd), expected) << c.name << " of " << name;
      if (fd < 0) continue;
      FileInfo info;
      EXPECT_EQ(fs.StatFd(fd, &info), 0);
      if (c.intent.intent == Intent::kCreate) {
        EXPECT_EQ(info.mode, 0600u) << "a new file is its creator's alone";
        EXPECT_EQ(info.size, 0);
      }
      // A look at the entry sees the link itself; every other open that let it through, its file.
      struct stat seen {};
      ASSERT_EQ(c.intent.intent == Intent::kEntry ? lstat(name, &seen) : stat(name, &seen), 0);
      EXPECT_EQ(info.id, FileId(VolumeId(seen.st_dev), seen.st_ino)) << c.name << " of " << name;
      EXPECT_EQ(fs.Close(fd), 0);
      if (c.intent.intent == Intent::kCreate) {
        ASSERT_EQ(unlink(name), 0);
      }
    }
  }
}

// A file's time is set at its name, never through a link put there: the file the link names
// keeps its own.
TEST(SystemFs, TheTimeIsSetAtTheNameItselfNeverThroughALink) {
  TempDir dir;
  WriteFile("file", ByteVec{'a'});
  ASSERT_EQ(symlink("file", "link"), 0);
  struct stat before {};
  ASSERT_EQ(stat("file", &before), 0);
  FileSystem& fs = SystemFs();
  const time_t when = before.st_mtim.tv_sec - 86400;
  ASSERT_EQ(fs.SetMTime("link", when, 5), 0);
  struct stat file {};
  struct stat link {};
  ASSERT_EQ(stat("file", &file), 0);
  ASSERT_EQ(lstat("link", &link), 0);
  EXPECT_EQ(file.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(file.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(link.st_mtim.tv_sec, when);
  EXPECT_EQ(link.st_mtim.tv_nsec, 5);
  ASSERT_EQ(fs.SetMTime("file", when, 7), 0);
  ASSERT_EQ(stat("file", &file), 0);
  EXPECT_EQ(file.st_mtim.tv_sec, when);
  EXPECT_EQ(file.st_mtim.tv_nsec, 7);
}

// The handle of an open that may write is the one the checks of a stage let through only for
// its own files: the intent says which opens those are.
TEST(OpenIntent, SaysWhetherItWrites) {
  EXPECT_FALSE(OpenIntent(Intent::kRead).writes());
  EXPECT_FALSE(NoFollow(Intent::kGuardedRead).writes());
  EXPECT_FALSE(OpenIntent(Intent::kEntry).writes());
  EXPECT_TRUE(OpenIntent(Intent::kReadWrite).writes());
  EXPECT_TRUE(OpenIntent(Intent::kGuardedReadWrite).writes());
  EXPECT_TRUE(OpenIntent(Intent::kCreate).writes());
  EXPECT_TRUE(OpenIntent(Intent::kGuardedWrite).write_only());
  EXPECT_FALSE(OpenIntent(Intent::kGuardedReadWrite).write_only());
}

TEST(FileId, TwoNamesOfOneFileShareItsIdAndAnotherFileDoesNot) {
  TempDir dir;
  WriteFile("a", ByteVec{'a'});
  WriteFile("b", ByteVec{'a'});
  ASSERT_EQ(link("a", "a2"), 0);
  FileInfo a, a2, b;
  ASSERT_EQ(SystemFs().Stat("a", &a), 0);
  ASSERT_EQ(SystemFs().Stat("a2", &a2), 0);
  ASSERT_EQ(SystemFs().Stat("b", &b), 0);
  EXPECT_TRUE(a.id.known());
  EXPECT_EQ(a.id, a2.id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.volume(), b.id.volume());
  EXPECT_FALSE(FileId().known());
}

}  // namespace
}  // namespace upgrade
