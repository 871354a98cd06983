#include "support/file_buffer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

ByteVec Counting(size_t n) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

class FileBuffer : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Files of 250 and 300 bytes read as 121-byte records: two whole records, then a partial one
// that is copied to the start of the record and reported as false.
TEST_F(FileBuffer, ReadsWholeRecordsThenThePartialOne) {
  struct Case {
    size_t file_size;
    int32_t buffer_size;
    int32_t last_count;
  };
  const Case cases[] = {{250, 16384, 8}, {300, 256, 58}};
  for (const Case& c : cases) {
    const ByteVec bytes = Counting(c.file_size);
    WriteFile("list.dir", bytes);
    TFileBuffer s(SystemFs(), c.buffer_size);
    ASSERT_TRUE(s.OpenStream("list.dir", 121, 1, kShared, 0));
    ByteVec rec(121);
    for (size_t n = 0; n < 2; ++n) {
      ASSERT_FALSE(s.Eof()) << c.file_size;
      ASSERT_TRUE(s.ReadRecord(rec.data())) << c.file_size;
      EXPECT_EQ(rec, ByteVec(bytes.begin() + n * 121, bytes.begin() + (n + 1) * 121));
    }
    ASSERT_FALSE(s.Eof());
    ByteVec partial(121, 0xEE);
    EXPECT_FALSE(s.ReadRecord(partial.data()));
    EXPECT_EQ(ByteVec(partial.begin(), partial.begin() + c.last_count),
              ByteVec(bytes.begin() + 242, bytes.end()));
    EXPECT_EQ(partial[c.last_count], 0xEE) << "the rest of the record is left as it was";
    if (c.buffer_size == 256) {
      // The third record came from a refill that starts at the record.
      EXPECT_EQ(s.BufferStart(), 242);
      EXPECT_EQ(s.BufferCount(), 58);
    }
    EXPECT_TRUE(s.Eof());
    EXPECT_FALSE(s.Failed());
  }
}

TEST_F(FileBuffer, EmptyFile) {
  WriteFile("empty", {});
  TFileBuffer s(SystemFs(), 64);
  ASSERT_TRUE(s.OpenStream("empty", 8, 1, kShared, 0));
  EXPECT_TRUE(s.Eof());
  ByteVec rec(8, 0x55);
  EXPECT_FALSE(s.ReadRecord(rec.data()));
  EXPECT_EQ(rec, ByteVec(8, 0x55));
  int32_t count = -1;
  s.ReadBlock(rec.data(), 8, count);
  EXPECT_EQ(count, 0);
}

// 600 records of 8 bytes through a 4096-byte buffer: the first 4096 bytes reach the file with
// the 513th record, the rest when the stream is closed or destroyed.
TEST_F(FileBuffer, WritesOutWhenFullAndAtClose) {
  for (bool destroy : {false, true}) {
    auto s = std::make_unique<TFileBuffer>(SystemFs(), 4096);
    ASSERT_TRUE(s->OpenStream("index.dfx", 8, 4, kShared, 0));
    uint8_t rec[8];
    for (int i = 1; i <= 600; ++i) {
      for (int b = 0; b < 8; ++b) rec[b] = static_cast<uint8_t>(i + b);
      s->WriteRecord(rec);
      if (i == 512) {
        EXPECT_EQ(ReadFile("index.dfx").size(), 0u);
      }
      if (i == 513) {
        EXPECT_EQ(ReadFile("index.dfx").size(), 4096u);
      }
    }
    EXPECT_EQ(ReadFile("index.dfx").size(), 4096u);
    EXPECT_TRUE(s->Dirty());
    if (destroy) {
      s.reset();
    } else {
      s->CloseStream();
      EXPECT_FALSE(s->Opened());
    }
    const ByteVec out = ReadFile("index.dfx");
    ASSERT_EQ(out.size(), 4800u);
    // Record 600 starts at 4792; its first byte is 600 & 255.
    EXPECT_EQ(out[4792], static_cast<uint8_t>(600));
    EXPECT_EQ(out[4096], static_cast<uint8_t>(513));
  }
}

TEST_F(FileBuffer, OpenModes) {
  TFileBuffer s(SystemFs(), 128);
  // Mode 1 on a missing file fails and creates nothing; mode 2 creates it.
  EXPECT_FALSE(s.OpenStream("missing", 4, 1, kShared, 0));
  EXPECT_FALSE(Exists("missing"));
  EXPECT_TRUE(s.OpenStream("made", 4, 2, kShared, 0));
  s.CloseStream();
  EXPECT_TRUE(Exists("made"));

  // Mode 2 on an existing file keeps its bytes; mode 4 empties it even when nothing is written.
  WriteFile("kept", Counting(10));
  ASSERT_TRUE(s.OpenStream("kept", 4, 2, kShared, 0));
  s.CloseStream();
  EXPECT_EQ(ReadFile("kept"), Counting(10));
  ASSERT_TRUE(s.OpenStream("kept", 4, 4, kShared, 0));
  s.CloseStream();
  EXPECT_EQ(ReadFile("kept").size(), 0u);

  // Mode 3 places the first write at the end of the file.
  WriteFile("append", Counting(100));
  ASSERT_TRUE(s.OpenStream("append", 4, 3, kShared, 0));
  EXPECT_TRUE(s.Eof());
  const uint8_t rec[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  s.WriteRecord(rec);
  s.CloseStream();
  ByteVec expected = Counting(100);
  expected.insert(expected.end(), rec, rec + 4);
  EXPECT_EQ(ReadFile("append"), expected);

  // A mode outside 1 to 4 is refused and opens or creates no file.
  for (uint8_t mode : {uint8_t{0}, uint8_t{5}, uint8_t{255}}) {
    EXPECT_FALSE(s.OpenStream("other", 4, mode, kShared, 0)) << int(mode);
    EXPECT_FALSE(s.Opened());
    EXPECT_FALSE(Exists("other")) << int(mode);
  }
}

// Mode 2 never empties a file that exists but cannot be opened.
TEST_F(FileBuffer, ModeTwoLeavesAnUnopenableFile) {
  WriteFile("locked", Counting(10));
  FaultFileSystem faults;
  faults.FailPath("locked", EIO, Mask(FsOp::kOpen));
  TFileBuffer s(faults, 128);
  EXPECT_FALSE(s.OpenStream("locked", 4, 2, kShared, 0));
  faults.Clear();
  EXPECT_EQ(ReadFile("locked"), Counting(10));
}

TEST_F(FileBuffer, StartPosition) {
  WriteFile("data", Counting(40));
  TFileBuffer s(SystemFs(), 16);
  ASSERT_TRUE(s.OpenStream("data", 8, 1, kShared, 24));
  uint8_t rec[8];
  ASSERT_TRUE(s.ReadRecord(rec));
  EXPECT_EQ(rec[0], Counting(40)[24]);
  EXPECT_EQ(s.BufferStart(), 24);
  // A start position that cannot be taken closes the file again.
  EXPECT_FALSE(s.OpenStream("data", 8, 1, kShared, -8));
  EXPECT_FALSE(s.Opened());
}

TEST_F(FileBuffer, OpeningAgainWritesOutTheOpenStream) {
  TFileBuffer s(SystemFs(), 64);
  ASSERT_TRUE(s.OpenStream("first", 4, 4, kShared, 0));
  const uint8_t rec[4] = {1, 2, 3, 4};
  s.WriteRecord(rec);
  WriteFile("second", Counting(4));
  ASSERT_TRUE(s.OpenStream("second", 4, 1, kShared, 0));
  EXPECT_EQ(ReadFile("first"), ByteVec(rec, rec + 4));
}

// A read that runs past the buffered bytes of a dirty buffer writes them out first, and the
// refill starts at the stream's position.
TEST_F(FileBuffer, ReadAfterWriteWritesOutFirst) {
  WriteFile("mixed", Counting(64));
  TFileBuffer s(SystemFs(), 16);
  ASSERT_TRUE(s.OpenStream("mixed", 8, 1, kShared, 0));
  const uint8_t rec[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  s.WriteRecord(rec);
  uint8_t got[8];
  ASSERT_TRUE(s.ReadRecord(got));  // bytes 8 to 15, still in the buffer
  ASSERT_TRUE(s.ReadRecord(got));  // bytes 16 to 23, after a refill
  EXPECT_EQ(got[0], Counting(64)[16]);
  EXPECT_EQ(s.BufferStart(), 16);
  s.CloseStream();
  ByteVec expected = Counting(64);
  std::fill(expected.begin(), expected.begin() + 8, 9);
  EXPECT_EQ(ReadFile("mixed"), expected);
}

// The stream reports nothing itself, but remembers a failed refill or write-out.
TEST_F(FileBuffer, FailuresAreRemembered) {
  WriteFile("data", Counting(100));
  FaultFileSystem faults;
  {
    TFileBuffer s(faults, 16);
    ASSERT_TRUE(s.OpenStream("data", 8, 1, kShared, 0));
    faults.FailNth(1, EIO, false, Mask(FsOp::kRead));
    uint8_t rec[8];
    int records = 0;
    while (!s.Eof() && s.ReadRecord(rec)) ++records;
    EXPECT_EQ(records, 2) << "the failed refill ends the loop like the end of the file";
    EXPECT_TRUE(s.Failed());
  }
  faults.Clear();
  {
    TFileBuffer s(faults, 16);
    ASSERT_TRUE(s.OpenStream("out", 8, 4, kShared, 0));
    faults.ShortWriteNth(1, 3);
    const uint8_t rec[8] = {};
    for (int i = 0; i < 3; ++i) s.WriteRecord(rec);
    EXPECT_TRUE(s.Failed());
    EXPECT_FALSE(s.SyncStream());
  }
}

// The stream follows its own position and the file's size: reading a file through and writing
// one asks the system for neither, and seeks only where a refill must start back.
TEST_F(FileBuffer, FollowsItsPositionWithoutAskingTheSystem) {
  const ByteVec bytes = Counting(100);
  WriteFile("data", bytes);
  FaultFileSystem faults;
  {
    TFileBuffer in(faults, 16);
    ASSERT_TRUE(in.OpenStream("data", 8, 1, kShared, 0));
    ByteVec got;
    uint8_t rec[8];
    while (in.ReadRecord(rec)) got.insert(got.end(), rec, rec + 8);
    EXPECT_TRUE(in.Eof());
    EXPECT_EQ(got, ByteVec(bytes.begin(), bytes.begin() + 96));
  }
  {
    TFileBuffer out(faults, 16);
    ASSERT_TRUE(out.OpenStream("copy", 8, TFileBuffer::kCreate, kShared, 0));
    for (size_t at = 0; at < 96; at += 8) out.WriteRecord(bytes.data() + at);
    EXPECT_TRUE(out.WriteOutStream());
  }
  EXPECT_EQ(ReadFile("copy"), ByteVec(bytes.begin(), bytes.begin() + 96));
  EXPECT_EQ(faults.count(FsOp::kTell), 0u);
  EXPECT_EQ(faults.count(FsOp::kSize), 0u);
  EXPECT_EQ(faults.count(FsOp::kSeek), 0u);
  EXPECT_GT(faults.count(FsOp::kRead), 0u);
}

// A seek that fails, before a refill, a write-out or at the start position, leaves the system's
// reason in the stream's status.
TEST_F(FileBuffer, AFailedSeekKeepsTheSystemsReason) {
  WriteFile("data", Counting(100));
  FaultFileSystem faults;
  struct Case {
    const char* name;
    IoAction what;
    void (*use)(TFileBuffer& s);
  };
  const Case cases[] = {
      {"refill", IoAction::kRead,
       [](TFileBuffer& s) {
         // The third block runs past the 16 buffered bytes: the refill starts back at byte 12.
         uint8_t got[6];
         int32_t count = 0;
         s.ReadBlock(got, 6, count);
         s.ReadBlock(got, 6, count);
         s.ReadBlock(got, 6, count);
       }},
      {"write-out", IoAction::kWrite,
       [](TFileBuffer& s) {
         const uint8_t rec[8] = {};
         s.WriteRecord(rec);
         s.CloseStream();
       }},
  };
  for (const Case& c : cases) {
    TFileBuffer s(faults, 16);
    ASSERT_TRUE(s.OpenStream("data", 8, 1, kShared, 0)) << c.name;
    faults.FailPath("data", EOVERFLOW, Mask(FsOp::kSeek));
    c.use(s);
    ASSERT_FALSE(s.status().ok()) << c.name;
    EXPECT_EQ(s.status().error().what, c.what) << c.name;
    EXPECT_EQ(s.status().error().error, EOVERFLOW) << c.name;
    faults.Clear();
  }
  TFileBuffer s(faults, 16);
  faults.FailPath("data", EOVERFLOW, Mask(FsOp::kSeek));
  EXPECT_FALSE(s.OpenStream("data", 8, 1, kShared, 24));
  EXPECT_FALSE(s.Opened());
  ASSERT_FALSE(s.status().ok());
  EXPECT_EQ(s.status().error().what, IoAction::kOpen);
  EXPECT_EQ(s.status().error().error, EOVERFLOW);
}

}  // namespace
}  // namespace upgrade
