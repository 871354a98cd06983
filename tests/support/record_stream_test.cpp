/*
 * Checks the buffered reader and writer of fixed-size records against real files, with a file
 * system in between that counts operations and fails chosen ones. Record and buffer sizes are
 * picked so that records straddle buffer fills or a known number of writes results. A reader's
 * null record can mean the end or a failure, so the tests ask failed() and trailing_bytes() as
 * well; a writer's file is complete only once Finish has returned true.
 */
#include "support/record_stream.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The values wrap after 255, so the byte at offset i is i modulo 256.
ByteVec Counting(size_t n) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Keeps what it is fed, piece by piece.
class Collect final : public ByteSink {
 public:
  void Take(const uint8_t* data, size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    // Keeps the size of each call, which the joined bytes alone would not show.
    pieces.push_back(size);
  }
  ByteVec bytes;
  std::vector<size_t> pieces;
};

class RecordStreams : public ::testing::Test {
 protected:
  TempDir dir_;
  FaultFileSystem faults_;
};

TEST_F(RecordStreams, ReadsWholeRecordsAndReportsTheTrailingPiece) {
  // 1300 bytes are two records of 640 and a piece of 20.
  WriteFile("in", Counting(1300));
  // A buffer that holds neither a whole number of fills nor of records.
  RecordReader reader(faults_, 640, 1000);
  ASSERT_TRUE(reader.Open("in").ok());
  const uint8_t* rec = reader.Next();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec[0], 0);
  rec = reader.Next();
  ASSERT_NE(rec, nullptr);
  // The second record starts at offset 640, whose byte is 128.
  EXPECT_EQ(rec[0], static_cast<uint8_t>(640));
  // An incomplete last record is not handed out; it ends the reading without a failure and shows
  // only in trailing_bytes().
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(reader.records(), 2u);
  EXPECT_EQ(reader.trailing_bytes(), 20u);
}

// A tap sees every record in order, one piece each, and never the trailing piece.
TEST_F(RecordStreams, TapsSeeEveryRecordInOrder) {
  const ByteVec data = Counting(1300);
  WriteFile("in", data);
  // The buffer holds two and a half records, so some records span two fills and must still reach
  // the tap whole.
  RecordReader reader(faults_, 100, 250);
  ASSERT_TRUE(reader.Open("in").ok());
  RecordWriter writer(faults_, 100, 250);
  ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
  Collect read;
  Collect written;
  // Both taps are set before the first record moves, so they miss none.
  reader.Tap(&read);
  writer.Tap(&written);
  while (const uint8_t* rec = reader.Next()) ASSERT_TRUE(writer.Put(rec));
  // The last records may still be in the buffer; without Finish the file could not be compared
  // with the data.
  ASSERT_TRUE(writer.Finish());
  ASSERT_EQ(reader.trailing_bytes(), 0u);
  EXPECT_EQ(read.bytes, data);
  EXPECT_EQ(read.pieces, std::vector<size_t>(13, 100));
  EXPECT_EQ(written.bytes, data);
  EXPECT_EQ(ReadFile("out"), data);

  // The first 1300 bytes equal `data`, so the tap should collect exactly that and leave out the
  // last 30. The same reader is opened again for it.
  WriteFile("in", Counting(1330));
  ASSERT_TRUE(reader.Open("in").ok());
  Collect again;
  reader.Tap(&again);
  while (reader.Next() != nullptr) {
  }
  ASSERT_EQ(reader.trailing_bytes(), 30u);
  EXPECT_EQ(again.bytes, data) << "the trailing piece is no record";
}

TEST_F(RecordStreams, AMissingFileIsToldApartFromOneThatCannotBeOpened) {
  RecordReader reader(faults_, 10);
  const IoStatus missing = reader.Open("missing");
  EXPECT_TRUE(missing.missing());
  // A missing file still carries a full error, with the action and the path, for callers that need
  // the file.
  EXPECT_EQ(missing.error().what, IoAction::kOpen);
  EXPECT_EQ(missing.error().path, "missing");
  // Asking for a record after a failed open is allowed and gives none.
  EXPECT_EQ(reader.Next(), nullptr);
  // A name under a file names nothing either.
  WriteFile("plain", Counting(10));
  EXPECT_TRUE(reader.Open("plain/below").missing());
  // A directory exists: it cannot be opened, and is not missing.
  ASSERT_EQ(mkdir("dir", 0755), 0);
  const IoStatus dir = reader.Open("dir");
  EXPECT_FALSE(dir.ok());
  EXPECT_FALSE(dir.missing());
  EXPECT_EQ(dir.error().error, EISDIR);
}

TEST_F(RecordStreams, AReadErrorIsNotTheEnd) {
  WriteFile("in", Counting(4000));
  RecordReader reader(faults_, 10, 100);
  ASSERT_TRUE(reader.Open("in").ok());
  // The first read fills the buffer with 100 bytes, ten records; the second fails, so exactly ten
  // come out before the null.
  faults_.FailNth(2, EIO, false, Mask(FsOp::kRead));
  int n = 0;
  while (reader.Next() != nullptr) ++n;
  EXPECT_EQ(n, 10);
  ASSERT_TRUE(reader.failed());
  EXPECT_EQ(reader.status().error().what, IoAction::kRead);
  EXPECT_EQ(reader.status().error().error, EIO);
  EXPECT_EQ(reader.status().error().path, "in");
}

TEST_F(RecordStreams, WritesFewLargeBlocks) {
  // The buffer holds 512 records. 600 records make 4800 bytes: one write of 4096 when it fills,
  // and one of 704 from Finish.
  RecordWriter writer(faults_, 8, 4096);
  ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
  uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(writer.Put(rec));
  EXPECT_EQ(ReadFile("out").size(), 4096u);  // the first full buffer is out
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(ReadFile("out").size(), 4800u);
  EXPECT_EQ(faults_.count(FsOp::kWrite), 2u);
  EXPECT_EQ(faults_.count(FsOp::kSync), 1u);
}

TEST_F(RecordStreams, AShortWriteFailsTheFile) {
  RecordWriter writer(faults_, 8, 64);
  ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
  // The first block is 64 bytes, of which only 10 are taken.
  faults_.ShortWriteNth(1, 10);
  uint8_t rec[8] = {};
  bool all = true;
  // Put stands before `all` so that it is still called after a failure; the writer has to stay
  // failed through the later records.
  for (int i = 0; i < 20; ++i) all = writer.Put(rec) && all;
  EXPECT_FALSE(all);
  EXPECT_FALSE(writer.Finish());
  ASSERT_TRUE(writer.failed());
  EXPECT_EQ(writer.status().error().what, IoAction::kWrite);
  // Fell short without an error of the system.
  EXPECT_EQ(writer.status().error().error, 0);
  EXPECT_EQ(writer.status().error().path, "out");
}

TEST_F(RecordStreams, AFailedFlushFailsTheFile) {
  RecordWriter writer(faults_, 8);
  ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
  uint8_t rec[8] = {};
  writer.Put(rec);
  // The record waits in the buffer, so the fault strikes when Finish flushes the file, after the
  // data was written.
  faults_.FailPath("out", EIO, Mask(FsOp::kSync));
  EXPECT_FALSE(writer.Finish());
}

// A close can be where a full disk shows (NFS): the writer fails with the system's reason.
TEST_F(RecordStreams, AFailedCloseKeepsTheSystemsReason) {
  for (const int error : {ENOSPC, EDQUOT}) {
    RecordWriter writer(faults_, 8);
    ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
    uint8_t rec[8] = {};
    writer.Put(rec);
    faults_.FailPath("out", error, Mask(FsOp::kClose));
    EXPECT_FALSE(writer.Finish()) << error;
    ASSERT_TRUE(writer.failed()) << error;
    // A failed close is reported as a failed write, because it too means the data may not have
    // reached the disk.
    EXPECT_EQ(writer.status().error().what, IoAction::kWrite) << error;
    EXPECT_EQ(writer.status().error().error, error);
    // Drops this round's fault, so that the next round meets only its own.
    faults_.Clear();
  }
}

TEST_F(RecordStreams, AbandonRemovesTheFile) {
  RecordWriter writer(faults_, 8);
  ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
  // Takes the place of Finish when the output is not wanted.
  writer.Abandon();
  EXPECT_FALSE(testing::Exists("out"));
}

}  // namespace
}  // namespace upgrade
