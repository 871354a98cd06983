/*
 * Drives the file helpers against real files while a fault-injecting file system counts their
 * operations and makes chosen ones fail. A typical test lays out files with WriteFile, arms a
 * fault, calls the helper through faults_, then checks the result, the counts and what is left on
 * disk. Clear drops the armed faults and ResetCounts the counts, so a loop that reuses faults_
 * calls them between passes. IoCode lies outside the fixture and carries over from call to call.
 * UnlinkAll and CopyContents hand back raw errno values such as EIO, whereas IoCode holds mapped
 * codes such as 101.
 */
#include "support/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(ErrorCodes, MapFromErrno) {
  struct Case {
    int err;
    int32_t code;
  };
  // The mapping is many to one: five different refusals, from EACCES to ENOTEMPTY, share code 5,
  // so a caller cannot get the errno back from the code.
  const Case cases[] = {
      {0, 0},
      {ENOENT, 2},
      {ENAMETOOLONG, 3},
      {EMFILE, 4},
      {ENFILE, 4},
      {EACCES, 5},
      {EEXIST, 5},
      {EISDIR, 5},
      {EROFS, 5},
      {ENOTEMPTY, 5},
      {EBADF, 6},
      {EIO, 101},
      {EINTR, 101},
      {ENOSPC, 101},
      {EPIPE, 101},
      {EAGAIN, 101},
      {ENOMEM, 217},
      {EFAULT, 217},
      {EINVAL, 218},
      {EXDEV, 18},
      {ENOTDIR, 20},
      // A real EFBIG is passed through like any other errno; the program's own markers have codes.
      {EFBIG, EFBIG},
      {kNotRegularFile, 104},
      {kTooLargeFile, 105},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCode(c.err), c.code) << c.err;
}

// No separator is put between the parts: 80 + 11 characters give 91, so a directory must bring its
// own. 250 + 11 would be 261 and is cut to 255.
TEST(JoinPath, CutsAt255) {
  std::string dir(80, 'd');
  EXPECT_EQ(JoinPath(dir, "servers.new").size(), 91u);
  EXPECT_EQ(JoinPath(std::string(250, 'd'), "servers.new").size(), 255u);
  EXPECT_EQ(JoinPath("", "users.dat"), "users.dat");
}

// Each test gets a new fixture object, so armed faults and counts never leak from one test into
// the next.
class FileOps : public ::testing::Test {
 protected:
  TempDir dir_;
  FaultFileSystem faults_;
};

TEST_F(FileOps, ExistForFilesAndDirectories) {
  WriteFile("a", {1});
  testing::MakeDir("d");
  EXPECT_TRUE(FileExist(faults_, "a"));
  EXPECT_TRUE(FileExist(faults_, "d"));
  EXPECT_FALSE(FileExist(faults_, "missing"));
  EXPECT_FALSE(FileExist(faults_, ""));
}

TEST_F(FileOps, EraseMissingFileSetsCode2) {
  IoCode = 0;
  EXPECT_FALSE(FileErase(faults_, "missing"));
  EXPECT_EQ(IoCode, 2);
  WriteFile("a", {1});
  EXPECT_TRUE(FileErase(faults_, "a"));
  // Success also writes IoCode: the 2 left by the failed erase is replaced by 0.
  EXPECT_EQ(IoCode, 0);
  EXPECT_FALSE(Exists("a"));
}

TEST_F(FileOps, RenameReplacesInOneStep) {
  WriteFile("old", {1, 2, 3});
  WriteFile("new", {9});
  EXPECT_EQ(FileRename(faults_, "old", "new"), 0);
  EXPECT_EQ(ReadFile("new"), (ByteVec{1, 2, 3}));
  EXPECT_FALSE(Exists("old"));
  // No separate delete of the destination: there is never a moment without either file.
  EXPECT_EQ(faults_.count(FsOp::kUnlink), 0u);
  // The code is the return value here, unlike FileErase, which returns a bool and leaves the code
  // in IoCode.
  EXPECT_EQ(FileRename(faults_, "missing", "new"), 2);
}

// Few paths and many: every file goes, each result stands at its path's place.
TEST_F(FileOps, UnlinkAllRemovesEveryFileAndTellsEachResult) {
  // Zero paths must give an empty result. With 3 paths none is missing, as index 3 is the first
  // one skipped; with 200 the indexes 3, 10, ... 199 are, 29 in all.
  for (const size_t n : {size_t{0}, size_t{3}, size_t{200}}) {
    SCOPED_TRACE(n);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) {
      // Built by inserting: gcc 12 warns falsely about operator+ on a literal and a temporary.
      paths.push_back(std::to_string(i));
      paths.back().insert(0, 1, 'f');
      // Every seventh is missing; the first cannot be removed.
      if (i % 7 != 3) WriteFile(paths.back(), {1});
    }
    // The fault is tied to the path, not to the nth unlink, so the check does not depend on the
    // order in which the files are removed.
    if (n > 0) faults_.FailPath(paths[0], EIO, Mask(FsOp::kUnlink));
    faults_.ResetCounts();
    const std::vector<int> results = UnlinkAll(faults_, paths);
    ASSERT_EQ(results.size(), n);
    // A missing file costs an unlink too; nothing looks beforehand whether it exists.
    EXPECT_EQ(faults_.count(FsOp::kUnlink), n);
    for (size_t i = 0; i < n; ++i) {
      const int expected = i == 0 ? EIO : i % 7 == 3 ? ENOENT : 0;
      EXPECT_EQ(results[i], expected) << paths[i];
      EXPECT_EQ(Exists(paths[i]), i == 0 && i % 7 != 3) << paths[i];
    }
    faults_.Clear();
    // Goes around faults_ to remove the one file that survived, so the next pass starts without
    // leftovers.
    if (n > 0) std::filesystem::remove(paths[0]);
  }
}

TEST_F(FileOps, MoveOntoAnExistingFile) {
  WriteFile("old", {1, 2, 3});
  WriteFile("new", {9});
  EXPECT_EQ(FileMove(faults_, "old", "new"), 0);
  EXPECT_EQ(ReadFile("new"), (ByteVec{1, 2, 3}));
  EXPECT_FALSE(Exists("old"));
}

TEST_F(FileOps, MoveOfAMissingSourceReturns2) {
  EXPECT_EQ(FileMove(faults_, "missing", "new"), 2);
}

TEST_F(FileOps, MoveAcrossFileSystemsCopiesWithEvenTime) {
  ByteVec content(100000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  WriteFile("old", content);
  // UTIME_NOW sets the access time to the present; only the modification time gets the fixed
  // value.
  struct timespec times[2] = {{0, UTIME_NOW}, {1276609531, 0}};  // an odd second
  ASSERT_EQ(utimensat(AT_FDCWD, "old", times, 0), 0);
  // A rename refused with EXDEV is what a move between two file systems meets, and it forces the
  // copying path within one directory.
  faults_.FailPath("new", EXDEV, Mask(FsOp::kRename));
  EXPECT_EQ(FileMove(faults_, "old", "new"), 0);
  EXPECT_EQ(ReadFile("new"), content);
  EXPECT_FALSE(Exists("old"));
  struct stat st;
  ASSERT_EQ(stat("new", &st), 0);
  // The odd second is rounded down, from ...531 to ...530, not up to ...532.
  EXPECT_EQ(st.st_mtime, 1276609530);
}

TEST_F(FileOps, MoveThatCannotCopyKeepsTheSource) {
  // The content must be large enough to need at least two writes, or the short second write armed
  // below would never happen.
  WriteFile("old", ByteVec(70000, 5));
  faults_.FailPath("new", EXDEV, Mask(FsOp::kRename));
  // The system cannot copy either, and the second write of the copy falls short.
  faults_.FailNth(1, EXDEV, true, Mask(FsOp::kCopyRange));
  faults_.ShortWriteNth(2, 100);
  EXPECT_NE(FileMove(faults_, "old", "new"), 0);
  // The source may be removed only once the copy is complete; removing it earlier would lose the
  // data here.
  EXPECT_EQ(ReadFile("old"), ByteVec(70000, 5));
}

// Copies the rest of "from" from byte 3 on into "to" behind its first two bytes; `fs` may refuse
// the system's copy.
ByteVec CopiedRest(FileSystem& fs, const ByteVec& content, int* result) {
  WriteFile("from", content);
  WriteFile("to", {7, 7});
  int from = -1;
  int to = -1;
  // EXPECT is used because ASSERT returns without a value, which a function that returns a ByteVec
  // cannot do.
  EXPECT_EQ(fs.Open("from", Intent::kRead, &from), 0);
  EXPECT_EQ(fs.Open("to", Intent::kReadWrite, &to), 0);
  // The two positions differ and neither is 0, so a copy that ignored the current positions, or
  // mixed them up, would give other content.
  EXPECT_EQ(fs.Seek(from, 3), 0);
  EXPECT_EQ(fs.Seek(to, 2), 0);
  *result = CopyContents(fs, from, to, 4096);
  fs.Close(from);
  fs.Close(to);
  return ReadFile("to");
}

ByteVec Patterned(size_t n) {
  ByteVec v(n);
  // i * 13 alone repeats every 256 bytes, so all blocks of 4096 would be alike and a skipped or
  // doubled one would go unseen. The second term tells them apart: byte 0 is 0, byte 4096 is 16.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return v;
}

// The system copies the file itself: no byte passes through the program, whose one read finds
// the end.
TEST_F(FileOps, ContentsAreCopiedInsideTheSystem) {
  const ByteVec content = Patterned(100000);
  int result = -1;
  const ByteVec got = CopiedRest(faults_, content, &result);
  EXPECT_EQ(result, 0);
  ByteVec expected{7, 7};
  expected.insert(expected.end(), content.begin() + 3, content.end());
  EXPECT_EQ(got, expected);
  // How many calls the system needs for the copy is left open; only that it was used is checked.
  EXPECT_GT(faults_.count(FsOp::kCopyRange), 0u);
  EXPECT_EQ(faults_.count(FsOp::kRead), 1u);
  EXPECT_EQ(faults_.count(FsOp::kWrite), 0u);
}

// Where the system cannot copy between the two files, the bytes go through reads and writes, from
// wherever the system's copy stopped, and so do those of a system copy that ended early without
// an error; any other failure of the copy is the copy's failure.
TEST_F(FileOps, ContentsThatTheSystemCannotCopyGoThroughReadsAndWrites) {
  // Copies the first 1000 bytes, then says it cannot go on, or (`error` 0) that it is done.
  class StopsPartWay final : public FileSystemWrapper {
   public:
    explicit StopsPartWay(int error) : FileSystemWrapper(SystemFs()), error_(error) {}
    // The first call reports copied bytes and an error together. Starting at 3 and 2, the files
    // then stand at 1003 and 1002, and the fallback must go on from there: starting over would
    // double 1000 bytes, and skipping would lose some.
    int CopyRange(int from, int to, size_t n, size_t* copied) override {
      *copied = 0;
      if (calls_++ > 0) return error_;
      const int e = target().CopyRange(from, to, std::min<size_t>(n, 1000), copied);
      // A real failure of the system's copy goes first, so that it is not hidden behind the staged
      // one.
      return e != 0 ? e : error_;
    }

   private:
    int error_;
    int calls_ = 0;
  };
  const ByteVec content = Patterned(100000);
  ByteVec expected{7, 7};
  expected.insert(expected.end(), content.begin() + 3, content.end());
  for (const int error : {EXDEV, ENOSYS, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(error);
    faults_.Clear();
    faults_.ResetCounts();
    // The fault stays on, so no later system copy can succeed and all the bytes have to take the
    // fallback.
    faults_.FailNth(1, error, true, Mask(FsOp::kCopyRange));
    int result = -1;
    EXPECT_EQ(CopiedRest(faults_, content, &result), expected);
    EXPECT_EQ(result, 0);
    EXPECT_GT(faults_.count(FsOp::kWrite), 0u);
  }
  for (const int error : {0, EXDEV, ENOSYS, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(error);
    // A new object for each pass, because calls_ must start at 0 for the first 1000 bytes to be
    // copied.
    StopsPartWay part_way(error);
    int result = -1;
    EXPECT_EQ(CopiedRest(part_way, content, &result), expected);
    EXPECT_EQ(result, 0);
  }
  for (const int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(error);
    faults_.Clear();
    // Only the first call fails. If CopyContents tried again or fell back to writes, it would
    // succeed and the result would be 0 instead of the error.
    faults_.FailNth(1, error, false, Mask(FsOp::kCopyRange));
    int result = 0;
    CopiedRest(faults_, content, &result);
    EXPECT_EQ(result, error);
  }
  // A write of the fallback that falls short is a full disk.
  faults_.Clear();
  faults_.FailNth(1, EXDEV, true, Mask(FsOp::kCopyRange));
  faults_.ShortWriteNth(2, 100);
  int result = 0;
  CopiedRest(faults_, content, &result);
  // A short write brings no errno of its own, so CopyContents has to supply ENOSPC.
  EXPECT_EQ(result, ENOSPC);
}

TEST_F(FileOps, CopyOfAnEmptySource) {
  WriteFile("empty", {});
  EXPECT_TRUE(FileCopy(faults_, "empty", "copy", false));
  // The destination is created even though there is no byte to write.
  EXPECT_TRUE(Exists("copy"));
  EXPECT_TRUE(ReadFile("copy").empty());
}

TEST_F(FileOps, CopyOfASourceThatCannotBeOpenedFailsWithoutRetries) {
  WriteFile("ro", {1});
  faults_.FailPath("ro", EACCES, Mask(FsOp::kOpen));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileCopy(faults_, "ro", "copy", false));
  EXPECT_EQ(IoCode, 5);
  EXPECT_EQ(faults_.count(FsOp::kOpen), 1u);
  // One retry pause would take about this long, so the bound shows that there was none.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(Exists("copy"));
}

// A copy reads only a regular file below 2 GiB: what else stands at the name is never opened,
// and nothing is created.
TEST_F(FileOps, CopyOfASourceThatIsNoDataFileOpensNothing) {
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  WriteFile("large", {});
  // 2^31 bytes is the first size refused, one more than a signed 32-bit number holds. Resizing
  // sets the length without writing the content.
  std::filesystem::resize_file("large", uint64_t{1} << 31);
  struct Case {
    const char* from;
    int32_t code;
    uint64_t opens;
  };
  // The FIFO is turned away before any open, since opening one can block until the other end
  // appears; the large file is refused after a single open.
  const Case cases[] = {{"fifo", kIoNotRegular, 0}, {"large", kIoTooLarge, 1}};
  for (const Case& c : cases) {
    faults_.ResetCounts();
    IoCode = 0;
    EXPECT_FALSE(FileCopy(faults_, c.from, "copy", false)) << c.from;
    EXPECT_EQ(IoCode, c.code) << c.from;
    EXPECT_EQ(faults_.count(FsOp::kOpen), c.opens) << c.from;
    EXPECT_FALSE(Exists("copy")) << c.from;
  }
}

TEST_F(FileOps, ResetOfAMissingFileIsOneAttempt) {
  RecordFile f(faults_, "missing");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ioReset(f, 16, kShared));
  EXPECT_EQ(IoCode, 2);
  EXPECT_EQ(faults_.count(FsOp::kOpen), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(FileOps, ALockedFileCostsTwentyAttemptsAndTwoSeconds) {
  WriteFile("locked", {1});
  faults_.FailPath("locked", EACCES);
  RecordFile f(faults_, "locked");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ioReset(f, 16, kShared));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(IoCode, 5);
  EXPECT_EQ(faults_.count(FsOp::kOpen), 20u);
  // Twenty attempts have 19 pauses between them, and 19 * 100 ms is 1900 ms. The upper bound
  // leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST_F(FileOps, AccessDeniedThenFreedIsRetried) {
  WriteFile("busy", {1});
  // Only the first open is refused, so the second attempt succeeds and the count ends at 2.
  faults_.FailNth(1, EACCES, false, Mask(FsOp::kOpen));
  RecordFile f(faults_, "busy");
  EXPECT_TRUE(ioReset(f, 1, kShared));
  EXPECT_EQ(faults_.count(FsOp::kOpen), 2u);
}

TEST_F(FileOps, OtherErrorsAreNotRetried) {
  WriteFile("bad", {1});
  faults_.FailPath("bad", EIO);
  RecordFile f(faults_, "bad");
  EXPECT_FALSE(ioReset(f, 1, kShared));
  EXPECT_EQ(IoCode, 101);
  // EIO ends the call at the first attempt; waiting is kept for access denied.
  EXPECT_EQ(faults_.count(FsOp::kOpen), 1u);
}

TEST_F(FileOps, ReadOfAPartialLastRecord) {
  // 25 bytes in records of 10 make two full records and a rest of 5, holding 21 to 25. The third
  // read fails with 100 but still delivers those 5 bytes.
  ByteVec content(25);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i + 1);
  WriteFile("recs", content);
  RecordFile f(faults_, "recs");
  ASSERT_TRUE(ioReset(f, 10, kShared));
  uint8_t buf[10] = {};
  EXPECT_TRUE(ioRead(f, buf));
  EXPECT_TRUE(ioRead(f, buf));
  EXPECT_EQ(buf[0], 11);
  EXPECT_FALSE(ioRead(f, buf));
  EXPECT_EQ(IoCode, 100);
  EXPECT_EQ(buf[0], 21);
  EXPECT_EQ(buf[4], 25);
  EXPECT_EQ(buf[5], 16);  // left from the record before
}

TEST_F(FileOps, SeekBehindTheEndThenReadFails) {
  WriteFile("ten", ByteVec(10 * 16, 1));
  RecordFile f(faults_, "ten");
  ASSERT_TRUE(ioReset(f, 16, kShared));
  // Seeking to record 1000 of 10 succeeds and does not lengthen the file; only the read that
  // follows finds nothing there.
  EXPECT_TRUE(ioSeek(f, 1000));
  uint8_t buf[16];
  EXPECT_FALSE(ioRead(f, buf));
  EXPECT_EQ(IoCode, 100);
  EXPECT_EQ(ioRecordCount(f), 10);
}

TEST_F(FileOps, OperationsOnAClosedFile) {
  // Constructing a RecordFile opens nothing; until ioReset or ioRewrite succeeds, operations on it
  // end with 103.
  RecordFile f(faults_, "x");
  uint8_t buf[4];
  EXPECT_FALSE(ioRead(f, buf));
  EXPECT_EQ(IoCode, 103);
  EXPECT_FALSE(ioSeek(f, 0));
  EXPECT_EQ(IoCode, 103);
}

TEST_F(FileOps, RewriteEmptiesAndWriteReportsShortWrites) {
  // The old content is longer than what is written later, so any of it left behind would show in
  // the final comparison.
  WriteFile("out", ByteVec(50, 9));
  RecordFile f(faults_, "out");
  ASSERT_TRUE(ioRewrite(f, 4, kShared, FileOwner()));
  const uint8_t rec[4] = {1, 2, 3, 4};
  EXPECT_TRUE(ioWrite(f, rec));
  // Counting starts when the fault is armed: the write already done does not count, and the next
  // one stores 2 of its 4 bytes.
  faults_.ShortWriteNth(1, 2);
  EXPECT_FALSE(ioWrite(f, rec));
  EXPECT_EQ(IoCode, 101);
  ioClose(f);
  // The 2 bytes of the failed write stay in the file; a short write is reported, not undone.
  EXPECT_EQ(ReadFile("out"), (ByteVec{1, 2, 3, 4, 1, 2}));
}

TEST(WaitMS, Pauses) {
  auto start = std::chrono::steady_clock::now();
  WaitMS(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  WaitMS(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(FileOps, FaultSeamCountsAndFailsTheNthOperation) {
  WriteFile("a", {1});
  // Without a mask any kind of operation counts. Each FileExist costs one, so the second call
  // fails and the third works again.
  faults_.FailNth(2, ENOSPC);
  EXPECT_TRUE(FileExist(faults_, "a"));
  EXPECT_FALSE(FileExist(faults_, "a"));
  EXPECT_TRUE(faults_.fired());
  EXPECT_TRUE(FileExist(faults_, "a"));
  // The failed operation is counted as well.
  EXPECT_EQ(faults_.count(), 3u);
  EXPECT_EQ(faults_.count_on("a"), 3u);
  // The count for a new fault starts afresh despite the three operations before it, and with true
  // the fault persists after it first strikes.
  faults_.FailNth(1, EIO, true);
  EXPECT_FALSE(FileExist(faults_, "a"));
  EXPECT_FALSE(FileExist(faults_, "a"));
}

}  // namespace
}  // namespace upgrade
