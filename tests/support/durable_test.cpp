#include "support/durable.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::MakeDir;
using testing::TempDir;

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
