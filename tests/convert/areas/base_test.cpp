/*
 * Checks the two conversions that widen message base and file base records, byte by byte and under
 * injected file errors. Builders fill old records with a pattern and set the string lengths and
 * the date; a test writes them below data/, calls Run, and then looks at the ".new" file and at
 * out_, which holds the text of the latest run alone. The expected bytes come from the offset
 * tables, so a layout change has to be made there as well as in the conversion. The failure tests
 * go through kRoutines and put both conversions to the same cases.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "convert/areas/file_base.h"
#include "convert/areas/message_base.h"
#include "tests/convert/areas/area_fixture.h"
#include "tests/testing/expected_record.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"

namespace upgrade {
namespace {

using testing::AreaTest;
using testing::ByteVec;
using testing::Carry;
using testing::Concat;
using testing::Exists;
using testing::ExpectedRecord;
using testing::FaultLoop;
using testing::FaultRun;
using testing::FirstDifference;
using testing::GetI32;
using testing::Le32;
using testing::Patterned;
using testing::PutI32;
using testing::PutString;
using testing::ReadFile;
using testing::Slice;
using testing::WriteFile;

// Message base: 640 -> 768 bytes.
// Rows: old offset, new offset, bytes (for a string its old capacity), new string capacity.
const Carry kMessageBaseFields[] = {
    {554, 0, 2, 0},     {0, 2, 40, 60},     {41, 63, 13, 13},   {55, 77, 60, 60},
    {116, 138, 40, 40}, {157, 179, 80, 80}, {239, 260, 1, 0},   {240, 261, 1, 0},
    {241, 262, 1, 0},   {242, 263, 30, 30}, {273, 294, 30, 30}, {304, 325, 30, 30},
    {366, 356, 30, 30}, {335, 387, 30, 30}, {428, 449, 6, 0},   {434, 455, 50, 50},
    {485, 506, 1, 0},   {486, 507, 1, 0},   {487, 508, 2, 0},   {489, 512, 2, 0},
    {491, 514, 20, 20}, {512, 535, 20, 20}, {533, 556, 20, 20}, {556, 577, 4, 0},
    {564, 585, 40, 40}, {605, 626, 4, 0},   {609, 630, 2, 0},
};

// File base: 495 -> 640 bytes.
const Carry kFileBaseFields[] = {
    {0, 0, 2, 0},       {2, 2, 40, 60},     {43, 63, 60, 60},   {104, 124, 40, 40},
    {145, 165, 20, 20}, {166, 186, 20, 20}, {187, 207, 30, 30}, {218, 238, 30, 30},
    {249, 269, 30, 30}, {280, 300, 30, 30}, {311, 331, 30, 30}, {342, 362, 30, 30},
    {373, 424, 80, 80}, {454, 505, 1, 0},   {455, 506, 4, 0},   {463, 514, 1, 0},
    {464, 515, 30, 40},
};

// Packed DOS form: the high word 0x3CCF is the date, the low word 0x6DAF the time. Seconds are
// stored halved, so the low five bits hold 15 for 30 seconds.
constexpr int32_t kDos20100615 = 0x3CCF6DAF;  // 2010-06-15 13:45:30
// The same clock time counted as UTC, with no time zone shift: 14775 days of 86400 seconds plus
// 49530 seconds.
constexpr int32_t kUnix20100615 = 1276609530;

// The pattern gives the fields contents that show up when moved to a wrong offset, and the seed
// tells records apart.
ByteVec OldMessageBase(uint8_t seed) {
  ByteVec rec = Patterned(640, seed);
  // String lengths: full, short with stale bytes behind, and above the capacity.
  const std::pair<size_t, uint8_t> lengths[] = {
      {0, 40},  {41, 13},  {55, 7},   {116, 5},  {157, 80},  {242, 30}, {273, 1},  {304, 0},
      {335, 3}, {366, 29}, {434, 50}, {491, 20}, {512, 200}, {533, 4},  {564, 40},
  };
  // Only the length byte is set; the characters and the stale bytes behind them stay pattern.
  for (auto [offset, len] : lengths) rec[offset] = len;
  // The date at 560 to 563 has no row in the table, because its value changes on the way and is
  // not copied.
  PutI32(rec, 560, kDos20100615);
  return rec;
}

ByteVec OldFileBase(uint8_t seed) {
  ByteVec rec = Patterned(495, seed);
  // The 31 at 218 is one above that string's capacity of 30, and the 0 at 166 gives an empty
  // string with stale bytes behind it.
  const std::pair<size_t, uint8_t> lengths[] = {
      {2, 40},  {43, 60},  {104, 5}, {145, 20}, {166, 0},  {187, 30}, {218, 31},
      {249, 2}, {280, 30}, {311, 9}, {342, 30}, {373, 80}, {464, 30},
  };
  for (auto [offset, len] : lengths) rec[offset] = len;
  // Like the date of a message base this one, at 459 to 462, falls in a gap between two table
  // rows.
  PutI32(rec, 459, kDos20100615);
  return rec;
}

class Bases : public AreaTest {};

TEST_F(Bases, MessageBaseRecordsFollowTheTable) {
  const ByteVec a = OldMessageBase(1);
  const ByteVec b = OldMessageBase(2);
  // 1300 bytes: two records and a 20-byte trailing piece that gets no record.
  WriteFile("data/mbases.dat", Concat({a, b, Patterned(20, 9)}));
  ASSERT_TRUE(Run(Update112MBase));
  EXPECT_EQ(out_, "Updating Message Base records to 1.12 : Success\n");
  const ByteVec out = ReadFile("data/mbases.new");
  ASSERT_EQ(out.size(), 1536u);
  for (size_t n = 0; n < 2; ++n) {
    const ByteVec& old_rec = n == 0 ? a : b;
    // The table covers the copied fields; the converted date is handed over separately as four
    // bytes at 581.
    const ByteVec expected =
        ExpectedRecord(old_rec, 768, kMessageBaseFields, {{581, Le32(kUnix20100615)}});
    // An empty text means no difference, so a failure prints where the records part instead of two
    // whole records.
    EXPECT_EQ(FirstDifference(Slice(out, n * 768, 768), expected), "") << "record " << n + 1;
  }
  EXPECT_EQ(ReadFile("data/mbases.dat").size(), 1300u) << "the old file is not changed";
}

TEST_F(Bases, MessageBaseEdgeBytes) {
  ByteVec old_rec = OldMessageBase(3);
  // These two strings change their order: old 335 goes to 387 and old 366 to 356. Different
  // letters show a mix-up.
  PutString(old_rec, 335, "A");
  PutString(old_rec, 366, "B");
  // Two bytes of 0xFF become a four-byte field at 508. The upper half must be zero, so the value
  // stays 65535 and is not sign-extended to -1.
  old_rec[487] = 0xFF;
  old_rec[488] = 0xFF;
  WriteFile("data/mbases.dat", old_rec);
  ASSERT_TRUE(Run(Update112MBase));
  const ByteVec out = ReadFile("data/mbases.new");
  ASSERT_EQ(out.size(), 768u);
  EXPECT_EQ(Slice(out, 356, 3), (ByteVec{1, 'B', 0}));
  EXPECT_EQ(Slice(out, 387, 3), (ByteVec{1, 'A', 0}));
  EXPECT_EQ(Slice(out, 508, 4), (ByteVec{0xFF, 0xFF, 0x00, 0x00}));
  // The first string, 40 characters, arrives whole in the str 60 at 2; the 20 bytes behind it
  // are zero.
  EXPECT_EQ(out[2], 40);
  EXPECT_EQ(Slice(out, 3, 40), Slice(old_rec, 1, 40));
  EXPECT_EQ(Slice(out, 43, 20), ByteVec(20, 0));
  // FileName has length 5 with stale bytes behind: five characters, then zeros up to 178.
  EXPECT_EQ(out[138], 5);
  EXPECT_EQ(Slice(out, 144, 35), ByteVec(35, 0));
  // The length byte 200 of the str 20 at old 512 is cut to 20.
  EXPECT_EQ(out[535], 20);
  // Bytes 418 to 448 lie between the str 30 at 387, which ends at 417, and the next copied field
  // at 449. No old field feeds them, so they must be zero.
  EXPECT_EQ(Slice(out, 418, 31), ByteVec(31, 0));
  // The last copied field ends at 631; the rest up to 768 is new space.
  EXPECT_EQ(Slice(out, 632, 136), ByteVec(136, 0));
  EXPECT_EQ(GetI32(out, 581), kUnix20100615);
}

TEST_F(Bases, FileBaseRecordsFollowTheTable) {
  const ByteVec a = OldFileBase(4);
  ByteVec b = OldFileBase(5);
  // A known name makes the moved string readable in the checks below; the other strings hold
  // pattern bytes.
  PutString(b, 104, "FILES");
  // 1000 bytes: two records and a 10-byte trailing piece.
  WriteFile("data/fbases.dat", Concat({a, b, Patterned(10, 9)}));
  ASSERT_TRUE(Run(Update112FBase));
  EXPECT_EQ(out_, "Updating File Base records to 1.12 : Success\n");
  const ByteVec out = ReadFile("data/fbases.new");
  ASSERT_EQ(out.size(), 1280u);
  for (size_t n = 0; n < 2; ++n) {
    const ByteVec& old_rec = n == 0 ? a : b;
    const ByteVec expected =
        ExpectedRecord(old_rec, 640, kFileBaseFields, {{510, Le32(kUnix20100615)}});
    EXPECT_EQ(FirstDifference(Slice(out, n * 640, 640), expected), "") << "record " << n + 1;
  }
  const ByteVec second = Slice(out, 640, 640);
  EXPECT_EQ(Slice(second, 124, 6), (ByteVec{5, 'F', 'I', 'L', 'E', 'S'}));
  // The str 40 at 124 ends at 164, so after five characters 35 bytes remain to be cleared.
  EXPECT_EQ(Slice(second, 130, 35), ByteVec(35, 0));
  // The last string, 30 characters, arrives whole in the str 40 at 515.
  EXPECT_EQ(second[515], 30);
  EXPECT_EQ(Slice(second, 516, 30), Slice(b, 465, 30));
  // Covers the unused end of the str 40, 546 to 555, and the new space behind it up to 640.
  EXPECT_EQ(Slice(second, 546, 94), ByteVec(94, 0));
  // The gap between the str 30 that ends at 392 and the field at 424 has no old counterpart.
  EXPECT_EQ(Slice(second, 393, 31), ByteVec(31, 0));
  // The length byte 31 of a str 30 is cut to 30.
  EXPECT_EQ(second[238], 30);
}

// What differs between the two conversions. File names carry no directory, since the tests add
// data/ themselves, and the upper-case names are those the error messages print.
struct BaseRoutine {
  bool (*run)(const Installation&, RunContext&);
  const char* title;
  const char* old_file;
  const char* new_file;
  const char* upper_old;
  const char* upper_new;
  size_t old_size;
  size_t new_size;
};

const BaseRoutine kRoutines[] = {
    {Update112MBase, "Updating Message Base records to 1.12 : ", "mbases.dat", "mbases.new",
     "MBASES.DAT", "MBASES.NEW", 640, 768},
    {Update112FBase, "Updating File Base records to 1.12 : ", "fbases.dat", "fbases.new",
     "FBASES.DAT", "FBASES.NEW", 495, 640},
};

TEST_F(Bases, MissingEmptyAndUnopenableFiles) {
  for (const BaseRoutine& r : kRoutines) {
    const std::string old_path = std::string("data/") + r.old_file;
    const std::string new_path = std::string("data/") + r.new_file;
    // A missing old file is no failure: the routine returns true and creates nothing. An empty
    // one, below, does give an empty new file.
    EXPECT_TRUE(Run(r.run));
    EXPECT_EQ(out_, std::string(r.title) + "No database found\n");
    EXPECT_FALSE(Exists(new_path));

    WriteFile(old_path, {});
    EXPECT_TRUE(Run(r.run));
    EXPECT_EQ(out_, std::string(r.title) + "Success\n");
    EXPECT_EQ(ReadFile(new_path).size(), 0u);

    FaultFileSystem faults;
    faults.FailPath(r.old_file, EIO, Mask(FsOp::kOpen));
    EXPECT_FALSE(Run(faults, r.run));
    EXPECT_EQ(out_, std::string(r.title) + "UNABLE TO OPEN " + r.upper_old + "\n");
    // Drops the fault on the old file, so that only the creation of the new one fails.
    faults.Clear();
    faults.FailPath(r.new_file, EIO, Mask(FsOp::kOpen));
    EXPECT_FALSE(Run(faults, r.run));
    EXPECT_EQ(out_, std::string(r.title) + "UNABLE TO CREATE " + r.upper_new + "\n");
  }
}

// Every operation of a conversion fails in turn (once alone, once with all later ones): the old
// file never changes, and the ".new" file is either complete (and "Success" printed) or absent.
TEST_F(Bases, NoFaultLeavesAnIncompleteNewFile) {
  for (const BaseRoutine& r : kRoutines) {
    const std::string old_path = std::string("data/") + r.old_file;
    const std::string new_path = std::string("data/") + r.new_file;
    // Enough records for several buffer fills.
    ByteVec old_bytes;
    for (int n = 0; n < 300; ++n) {
      ByteVec rec = Patterned(r.old_size, static_cast<uint8_t>(n));
      old_bytes.insert(old_bytes.end(), rec.begin(), rec.end());
    }
    WriteFile(old_path, old_bytes);
    // A run without faults supplies the reference bytes for the loop below.
    ASSERT_TRUE(Run(r.run));
    const ByteVec complete = ReadFile(new_path);
    ASSERT_EQ(complete.size(), 300 * r.new_size);
    for (bool sticky : {false, true}) {
      bool ok = false;
      const uint64_t fired = FaultLoop(
          {.sticky = sticky, .limit = 200},
          [&](FaultFileSystem& faults) {
            // A file left by the previous round would otherwise pass for the result of this one.
            std::remove(new_path.c_str());
            ok = Run(faults, r.run);
          },
          [&](const FaultRun& run) {
            EXPECT_EQ(ReadFile(old_path), old_bytes);
            // A run may succeed in spite of a fault, but then its result has to be whole.
            if (ok) {
              EXPECT_EQ(ReadFile(new_path), complete) << r.new_file << " op " << run.n;
              EXPECT_NE(out_.find("Success"), std::string::npos);
            } else {
              EXPECT_EQ(out_.find("Success"), std::string::npos) << out_;
              EXPECT_EQ(out_.back(), '\n');
              // With all later operations failing too, the removal of the partial file can fail as
              // well, so its absence is required only after a single fault.
              if (!sticky) {
                EXPECT_FALSE(Exists(new_path)) << r.new_file << " op " << run.n << out_;
              }
            }
          });
      // Guards against a loop in which no fault was ever injected and the checks proved nothing.
      EXPECT_GT(fired, 0u) << r.new_file << " " << sticky;
    }
  }
}

TEST_F(Bases, ReadAndWriteErrorsAreNamed) {
  for (const BaseRoutine& r : kRoutines) {
    WriteFile(std::string("data/") + r.old_file, Patterned(r.old_size * 3, 1));
    FaultFileSystem faults;
    faults.FailNth(1, EIO, false, Mask(FsOp::kRead));
    EXPECT_FALSE(Run(faults, r.run));
    EXPECT_EQ(out_, std::string(r.title) + "UNABLE TO READ " + r.upper_old + "\n");
    faults.Clear();
    // A write cut short has to count as a write failure, and the piece already written must not
    // stay behind.
    faults.ShortWriteNth(1, 10);
    EXPECT_FALSE(Run(faults, r.run));
    EXPECT_EQ(out_, std::string(r.title) + "UNABLE TO WRITE " + r.upper_new + "\n");
    EXPECT_FALSE(Exists(std::string("data/") + r.new_file));
  }
}

}  // namespace
}  // namespace upgrade
