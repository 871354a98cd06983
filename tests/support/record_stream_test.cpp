#include "support/record_stream.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "support/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

ByteVec Counting(size_t n) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

class RecordStreams : public ::testing::Test {
 protected:
  TempDir dir_;
  FaultFileSystem faults_;
  ScopedFileSystem scope_{faults_};
};

TEST_F(RecordStreams, ReadsWholeRecordsAndReportsTheTrailingPiece) {
  WriteFile("in", Counting(1300));
  // A buffer that holds neither a whole number of fills nor of records.
  RecordReader reader(640, 1000);
  ASSERT_EQ(reader.Open("in"), 0);
  const uint8_t* rec = reader.Next();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec[0], 0);
  rec = reader.Next();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec[0], static_cast<uint8_t>(640));
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(reader.records(), 2u);
  EXPECT_EQ(reader.trailing_bytes(), 20u);
}

TEST_F(RecordStreams, MissingFileIsCode2) {
  RecordReader reader(10);
  EXPECT_EQ(reader.Open("missing"), 2);
  EXPECT_EQ(reader.Next(), nullptr);
}

TEST_F(RecordStreams, AReadErrorIsNotTheEnd) {
  WriteFile("in", Counting(4000));
  RecordReader reader(10, 100);
  ASSERT_EQ(reader.Open("in"), 0);
  faults_.FailNth(2, EIO, false, Mask(FsOp::kRead));
  int n = 0;
  while (reader.Next() != nullptr) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_EQ(reader.error(), 101);
}

TEST_F(RecordStreams, WritesFewLargeBlocks) {
  RecordWriter writer(8, 4096);
  ASSERT_EQ(writer.Create("out", FileOwner()), 0);
  uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(writer.Put(rec));
  EXPECT_EQ(ReadFile("out").size(), 4096u);  // the first full buffer is out
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(ReadFile("out").size(), 4800u);
  EXPECT_EQ(faults_.count(FsOp::kWrite), 2u);
  EXPECT_EQ(faults_.count(FsOp::kSync), 1u);
}

TEST_F(RecordStreams, AShortWriteFailsTheFile) {
  RecordWriter writer(8, 64);
  ASSERT_EQ(writer.Create("out", FileOwner()), 0);
  faults_.ShortWriteNth(1, 10);
  uint8_t rec[8] = {};
  bool all = true;
  for (int i = 0; i < 20; ++i) all = writer.Put(rec) && all;
  EXPECT_FALSE(all);
  EXPECT_FALSE(writer.Finish());
  EXPECT_EQ(writer.error(), 101);
}

TEST_F(RecordStreams, AFailedFlushFailsTheFile) {
  RecordWriter writer(8);
  ASSERT_EQ(writer.Create("out", FileOwner()), 0);
  uint8_t rec[8] = {};
  writer.Put(rec);
  faults_.FailPath("out", EIO, Mask(FsOp::kSync));
  EXPECT_FALSE(writer.Finish());
}

TEST_F(RecordStreams, AbandonRemovesTheFile) {
  RecordWriter writer(8);
  ASSERT_EQ(writer.Create("out", FileOwner()), 0);
  writer.Abandon();
  EXPECT_FALSE(testing::Exists("out"));
}

}  // namespace
}  // namespace upgrade
