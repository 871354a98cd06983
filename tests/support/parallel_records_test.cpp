#include "support/parallel_records.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/le.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Input records of 12 bytes carry their number at 0; output records of 20 bytes carry the number
// at 0 and three times it at 16, the bytes between left zero.
constexpr uint32_t kIn = 12;
constexpr uint32_t kOut = 20;

ByteVec Numbered(uint32_t records) {
  ByteVec v(records * kIn, 0xAB);
  for (uint32_t i = 0; i < records; ++i) PutLE32(v.data() + i * kIn, i);
  return v;
}

// Slow on some records, so that later ones finish first on other threads.
int Triple(const uint8_t* in, uint8_t* out) {
  const uint32_t n = GetLE32(in);
  if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  PutLE32(out, n);
  PutLE32(out + 16, 3 * n);
  return 0;
}

// `failed`, when given, receives the error of the stream that failed (reader, else writer).
TransformResult RunFile(FileSystem& fs, unsigned threads, const RecordTransform& t,
                        IoError* failed = nullptr) {
  RecordReader reader(fs, kIn);
  RecordWriter writer(fs, kOut);
  EXPECT_TRUE(reader.Open("in").ok());
  EXPECT_TRUE(writer.Create("out", FileOwner()).ok());
  TransformResult r = TransformRecords(reader, kIn, writer, kOut, t, threads);
  if (failed != nullptr) {
    if (reader.failed())
      *failed = reader.status().error();
    else if (writer.failed())
      *failed = writer.status().error();
  }
  reader.Close();
  writer.Finish();
  return r;
}

// Many more records than the window holds, with few and with many threads: every record once,
// in file order.
TEST(TransformRecords, WritesInFileOrderWhateverTheThreads) {
  TempDir dir;
  for (uint32_t records : {0u, 1u, 7u, 8u, 9u, 1000u}) {
    ByteVec in = Numbered(records);
    in.resize(in.size() + 5, 0xCD);  // a trailing piece: not a record
    WriteFile("in", in);
    for (unsigned threads : {1u, 2u, 5u}) {
      TransformResult r = RunFile(SystemFs(), threads, Triple);
      EXPECT_EQ(r.kind, TransformResult::Kind::kOk);
      const ByteVec out = ReadFile("out");
      ASSERT_EQ(out.size(), records * kOut) << records << " records, " << threads << " threads";
      for (uint32_t i = 0; i < records; ++i) {
        ASSERT_EQ(GetLE32(out.data() + i * kOut), i) << threads << " threads";
        ASSERT_EQ(GetLE32(out.data() + i * kOut + 16), 3 * i);
        for (uint32_t b = 4; b < 16; ++b) ASSERT_EQ(out[i * kOut + b], 0);
      }
    }
  }
}

TEST(TransformRecords, StopsAtTheFirstFailure) {
  TempDir dir;
  WriteFile("in", Numbered(500));
  for (unsigned threads : {1u, 4u}) {
    TransformResult r = RunFile(SystemFs(), threads, [](const uint8_t* in, uint8_t* out) {
      const uint32_t n = GetLE32(in);
      PutLE32(out, n);
      return n == 300 ? 9 : 0;
    });
    EXPECT_EQ(r.kind, TransformResult::Kind::kTransform);
    EXPECT_EQ(r.code, 9);
    // Nothing from record 300 on was written.
    EXPECT_LE(ReadFile("out").size(), 300 * kOut);
  }
}

// Batches of the size asked, but the last, each told the number of its first record: the output
// is in file order and every record was in the batch that names it.
TEST(TransformBatches, NumbersEachBatchByItsFirstRecord) {
  TempDir dir;
  struct Case {
    uint32_t records;
    size_t batch;
    unsigned threads;
  };
  const Case cases[] = {{0, 8, 3}, {1, 8, 1}, {16, 8, 4}, {17, 8, 4}, {1000, 64, 5}, {999, 1, 2}};
  for (const Case& c : cases) {
    WriteFile("in", Numbered(c.records));
    std::atomic<int> wrong{0};
    std::atomic<int> short_batches{0};
    const BatchTransform t = [&](uint64_t first, const uint8_t* in, uint8_t* out, size_t count) {
      if (count != c.batch) ++short_batches;
      for (size_t i = 0; i < count; ++i) {
        const uint32_t n = GetLE32(in + i * kIn);
        if (n != first + i) ++wrong;
        PutLE32(out + i * kOut, n);
        PutLE32(out + i * kOut + 16, static_cast<uint32_t>(count));
      }
      return 0;
    };
    RecordReader reader(SystemFs(), kIn);
    RecordWriter writer(SystemFs(), kOut);
    ASSERT_TRUE(reader.Open("in").ok());
    ASSERT_TRUE(writer.Create("out", FileOwner()).ok());
    const TransformResult r = TransformBatches(reader, kIn, writer, kOut, t, c.batch, c.threads);
    reader.Close();
    writer.Finish();
    EXPECT_EQ(r.kind, TransformResult::Kind::kOk);
    EXPECT_EQ(wrong, 0) << c.records;
    EXPECT_LE(short_batches, 1) << c.records;
    const ByteVec out = ReadFile("out");
    ASSERT_EQ(out.size(), c.records * kOut);
    for (uint32_t i = 0; i < c.records; ++i) {
      ASSERT_EQ(GetLE32(out.data() + i * kOut), i);
      const size_t expected_count =
          i / c.batch < c.records / c.batch ? c.batch : c.records % c.batch;
      ASSERT_EQ(GetLE32(out.data() + i * kOut + 16), expected_count) << c.records << " " << i;
    }
  }
}

TEST(TransformRecords, ReportsReadAndWriteErrors) {
  TempDir dir;
  // Several fills of the reader's buffer.
  WriteFile("in", Numbered(20000));
  struct Case {
    FsOp op;
    TransformResult::Kind kind;
    IoAction what;
    const char* path;
  };
  for (const Case c :
       {Case{FsOp::kRead, TransformResult::Kind::kRead, IoAction::kRead, "in"},
        Case{FsOp::kWrite, TransformResult::Kind::kWrite, IoAction::kWrite, "out"}}) {
    for (unsigned threads : {1u, 3u}) {
      FaultFileSystem faults;
      faults.FailNth(2, EIO, false, Mask(c.op));
      IoError failed;
      TransformResult r = RunFile(
          faults, threads, [](const uint8_t*, uint8_t*) { return 0; }, &failed);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(failed.what, c.what);
      EXPECT_EQ(failed.error, EIO);
      EXPECT_EQ(failed.path, c.path);
    }
  }
}

// Items 0 .. count-1 through RunInOrder; item `stop_at` (if below count) stops the run. Early
// items are slow, so that later ones finish first on other threads.
struct OrderedRun {
  std::vector<std::string> events;  // "make N", "finish N", "discard N", on the calling thread
  std::vector<int> worked;          // how often each item's work ran
  size_t most_in_flight = 0;
  bool result = false;
};

OrderedRun RunItems(unsigned threads, int count, int stop_at, int drain_at = -1) {
  OrderedRun run;
  run.worked.assign(static_cast<size_t>(count), 0);
  std::vector<int> in_slot(OrderedSlots(threads), -1);
  std::mutex mu;
  int next = 0;
  size_t in_flight = 0;
  OrderedWork w;
  w.make = [&](size_t slot, const std::function<bool()>& drain) {
    if (next == count) return OrderedWork::Made::kNone;
    if (next == drain_at) {
      if (!drain()) return OrderedWork::Made::kNone;
      // Every item made before has been finished.
      EXPECT_EQ(in_flight, 0u);
    }
    EXPECT_EQ(in_slot[slot], -1) << "slot " << slot << " still in use";
    in_slot[slot] = next;
    run.events.push_back("make " + std::to_string(next));
    run.most_in_flight = std::max(run.most_in_flight, ++in_flight);
    return ++next == count ? OrderedWork::Made::kLast : OrderedWork::Made::kItem;
  };
  w.work = [&](size_t slot) {
    const int item = in_slot[slot];
    if (item < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu);
    ++run.worked[static_cast<size_t>(item)];
  };
  const auto release = [&](size_t slot, const char* what) {
    run.events.push_back(what + std::to_string(in_slot[slot]));
    const int item = in_slot[slot];
    in_slot[slot] = -1;
    --in_flight;
    return item;
  };
  w.finish = [&](size_t slot) {
    EXPECT_EQ(run.worked[static_cast<size_t>(in_slot[slot])], 1);
    return release(slot, "finish ") != stop_at;
  };
  w.discard = [&](size_t slot) { release(slot, "discard "); };
  run.result = RunInOrder(w, threads);
  EXPECT_EQ(in_flight, 0u);
  return run;
}

// The items are finished in the order they were made, whatever thread did their work, and no
// more of them are in flight than the slots.
TEST(RunInOrder, FinishesInOrderWithinTheSlots) {
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    const OrderedRun run = RunItems(threads, 40, 40, 17);
    EXPECT_TRUE(run.result);
    std::vector<std::string> finished;
    for (const std::string& e : run.events) {
      if (e.starts_with("finish ")) finished.push_back(e.substr(7));
    }
    ASSERT_EQ(finished.size(), 40u);
    for (size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], std::to_string(i));
    EXPECT_EQ(run.worked, std::vector<int>(40, 1));
    EXPECT_LE(run.most_in_flight, OrderedSlots(threads));
    if (threads == 1) {
      // Each item made, done and finished in turn.
      EXPECT_EQ(run.events[0], "make 0");
      EXPECT_EQ(run.events[1], "finish 0");
      EXPECT_EQ(run.most_in_flight, 1u);
    }
  }
}

// An item that stops the run is the last one finished, however far the others got: those made
// after it are discarded in order, and nothing more is made.
TEST(RunInOrder, AStopDiscardsTheItemsMadeAfterIt) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const OrderedRun run = RunItems(threads, 40, 2);
    EXPECT_FALSE(run.result);
    std::vector<std::string> after;
    bool stopped = false;
    for (const std::string& e : run.events) {
      if (stopped && !e.starts_with("make ")) after.push_back(e);
      if (e == "finish 2") stopped = true;
    }
    ASSERT_TRUE(stopped);
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i], "discard " + std::to_string(i + 3));
    }
    int made = 0;
    for (const std::string& e : run.events) made += e.starts_with("make ") ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(made), 3 + after.size());
    EXPECT_LE(static_cast<size_t>(made), 3 + OrderedSlots(threads));
    if (threads == 1) {
      EXPECT_TRUE(after.empty());
    }
  }
}

// A drain that meets the stop has the maker give up: the item it was making is never made.
TEST(RunInOrder, ADrainThatMeetsTheStopEndsTheMaking) {
  const OrderedRun run = RunItems(4, 40, 1, 3);
  EXPECT_FALSE(run.result);
  for (const std::string& e : run.events) EXPECT_NE(e, "make 3");
  EXPECT_EQ(run.worked[3], 0);
}

// A file system says whether its calls may come at once; a wrapper, which may keep state
// without a lock, does not pass the answer on, and has the work done on one thread.
TEST(FileThreads, OnlyForAFileSystemThatTakesConcurrentCalls) {
  EXPECT_EQ(FileThreads(SystemFs()), std::min(AllCores(), 16u));
  FaultFileSystem faults;
  EXPECT_EQ(FileThreads(faults), 1u);
}

}  // namespace
}  // namespace upgrade
