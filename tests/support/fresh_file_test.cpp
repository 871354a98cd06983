/*
 * Checks on real files how CreateFresh puts a new file at a name, which owner and mode OwnerFor
 * picks, and which data files ioReset turns away. Most calls go through SystemFs(), so real links,
 * FIFOs and mode bits decide the outcome; FaultFileSystem stands in where an error must be
 * injected or opens counted. The names are relative, and each test makes its TempDir before it
 * touches one.
 */
#include "support/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_ops.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Uses lstat, not stat, so a link left at the name shows up as a link instead of passing for its
// target. On failure the test is marked failed and a zeroed struct comes back.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CreateFresh, WhateverStandsAtTheNameIsRemovedUnopened) {
  TempDir dir;
  const ByteVec outside_bytes = {'o', 'u', 't'};
  struct Case {
    const char* what;
    void (*plant)(const std::string& at);
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a stale file",
       [](const std::string& at) {
         WriteFile(at, {1, 2, 3, 4});
       }},
      {"a link to the outside file",
       [](const std::string& at) { ASSERT_EQ(symlink("outside", at.c_str()), 0); }},
      {"a dangling link",
       [](const std::string& at) { ASSERT_EQ(symlink("absent", at.c_str()), 0); }},
      {"a hard link to the outside file",
       [](const std::string& at) { ASSERT_EQ(link("outside", at.c_str()), 0); }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link drops only the link, so "outside" is removed separately; written anew, it
    // starts each case with a link count of 1.
    std::filesystem::remove("new");
    std::filesystem::remove("outside");
    WriteFile("outside", outside_bytes);
    // 0604 differs from the 0640 asked for below, so a mode set through a planted link would show
    // on "outside".
    ASSERT_EQ(chmod("outside", 0604), 0);
    c.plant("new");
    int fd = -1;
    ASSERT_EQ(CreateFresh(SystemFs(), "new", FileOwner{.mode = 0640}, &fd), 0);
    // Had the descriptor been opened through a link, this byte would land in "outside", or create
    // "absent" in the dangling case.
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    const struct stat st = LStat("new");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile("new"), ByteVec{'x'});
    EXPECT_EQ(ReadFile("outside"), outside_bytes);
    EXPECT_EQ(LStat("outside").st_mode & 07777, 0604u);
    // In the hard link case the count is 2 after planting; it returns to 1 only if the name was
    // unlinked rather than rewritten in place.
    EXPECT_EQ(LStat("outside").st_nlink, 1u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("absent")));
  }
}

TEST(CreateFresh, ADirectoryAtTheNameIsAFailure) {
  TempDir dir;
  std::filesystem::create_directories("new/inside");
  int fd = -1;
  EXPECT_NE(CreateFresh(SystemFs(), "new", FileOwner{}, &fd), 0);
  EXPECT_TRUE(std::filesystem::is_directory("new/inside"));
}

TEST(CreateFresh, AnOwnerThatCannotBeGivenAsRootLeavesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a non-root creator keeps going";
  TempDir dir;
  FaultFileSystem faults;
  faults.FailPath("new", EPERM, Mask(FsOp::kSetOwner));
  int fd = -1;
  EXPECT_EQ(CreateFresh(faults, "new", FileOwner{true, 4321, 4322, 0600}, &fd), EPERM);
  // symlink_status does not follow links, so even a dangling link left at the name would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("new")));
  // With the fault lifted the same call succeeds, which ties the EPERM above to the ownership step
  // alone. The real change to 4321:4322 is what needs root.
  faults.Clear();
  ASSERT_EQ(CreateFresh(faults, "new", FileOwner{true, 4321, 4322, 0600}, &fd), 0);
  close(fd);
  const struct stat st = LStat("new");
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(OwnerFor, TheFirstRegularFileElseTheDirectoryWithoutExecuteBits) {
  TempDir dir;
  WriteFile("a", {1});
  WriteFile("b", {1});
  ASSERT_EQ(chmod("a", 0640), 0);
  ASSERT_EQ(chmod("b", 0604), 0);
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  std::filesystem::create_directory("sub");
  // Taken by mistake, "sub" would give 0751 or, without execute bits, 0640; the case listing it
  // expects 0604, so either slip is caught.
  ASSERT_EQ(chmod("sub", 0751), 0);
  struct Case {
    std::initializer_list<std::string> like;
    unsigned mode;
  };
  const Case cases[] = {
      {{"a", "b"}, 0640},
      {{"missing", "b", "a"}, 0604},
      {{"fifo", "sub", "b"}, 0604},  // neither a FIFO nor a directory is a file to copy
      {{"missing"}, 0640},           // the directory: 0751 without execute bits
  };
  ASSERT_EQ(chmod(dir.path().c_str(), 0751), 0);
  for (const Case& c : cases) {
    const FileOwner owner = OwnerFor(SystemFs(), c.like, dir.path());
    EXPECT_TRUE(owner.known);
    EXPECT_EQ(owner.mode, c.mode) << *c.like.begin();
    EXPECT_EQ(owner.uid, geteuid());
  }
  // With neither a file to copy nor a directory to fall back on, the owner stays unknown.
  EXPECT_FALSE(OwnerFor(SystemFs(), {"missing"}, dir.path() + "no-such-dir/").known);
}

TEST(DataFiles, NoRegularFileOrOneOf2GiBIsOpenedAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  std::filesystem::create_directory("dir");
  WriteFile("large", {});
  // Sets the length without writing 3 GiB of data. The uint64_t matters: 3 << 30 does not fit a
  // 32-bit int.
  std::filesystem::resize_file("large", uint64_t{3} << 30);
  WriteFile("just under", {});
  // 2147483647 bytes, the largest size a signed 32-bit offset can express, is still accepted.
  std::filesystem::resize_file("just under", (uint64_t{2} << 30) - 1);
  struct Case {
    const char* name;
    uint8_t mode;
    int32_t code;
  };
  const Case cases[] = {
      {"fifo", kModeRead, kIoNotRegular}, {"fifo", kShared, kIoNotRegular},
      {"large", kShared, kIoTooLarge},    {"just under", kShared, kIoOk},
      {"dir", kModeRead, kIoNotRegular},
  };
  for (const Case& c : cases) {
    RecordFile f(SystemFs(), c.name);
    EXPECT_EQ(ioReset(f, 1, c.mode), c.code == kIoOk) << c.name;
    EXPECT_EQ(IoCode, c.code) << c.name;
  }
  // What is no regular file nor directory at a data file's name is never opened: an open can
  // act on a device.
  FaultFileSystem watch;
  RecordFile fifo(watch, "fifo");
  EXPECT_FALSE(ioReset(fifo, 1, kShared));
  // No fault is planted here; the wrapper only counts, and zero opens shows the FIFO was refused
  // before any open.
  EXPECT_EQ(watch.count(FsOp::kOpen), 0u);
}

}  // namespace
}  // namespace upgrade
