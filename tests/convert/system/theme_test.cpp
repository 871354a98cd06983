// The theme records: 768 bytes old, 576 bytes new; offsets from the theme record tables.
#include <gtest/gtest.h>

#include "convert/system/system.h"
#include "tests/convert/system/system_fixture.h"
#include "tests/testing/expected_record.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Carry;
using testing::ExpectedRecord;
using testing::FirstDifference;
using testing::Patterned;
using testing::ReadFile;
using testing::Repeat;
using testing::WriteFile;

// Runs UpdateTheme112 on theme files and checks the new records byte by byte, first as a whole and
// then by topic: derived groups, constants, ignored bytes and incomplete records. The conversion
// puts its result in place of data/theme.dat, so the same path holds the old records before a run
// and the new ones after it. For that reason the old bytes are written again before each run, and
// expected values come from the copy in memory.
constexpr const char* kTitle = "Updating Theme definitions: 1.10 -> 1.12 : ";

class Theme : public testing::SystemFiles {
 protected:
  // Converts one old record and returns the new one.
  ByteVec ConvertOne(const ByteVec& old_rec) {
    WriteFile("data/theme.dat", old_rec);
    EXPECT_TRUE(Run(UpdateTheme112));
    EXPECT_EQ(out_, std::string(kTitle) + "DONE\n");
    ByteVec rec = ReadFile("data/theme.dat");
    EXPECT_EQ(rec.size(), 576u);
    return rec;
  }
};

// Every byte of the new record: the carried fields, the constants at 398 and the groups made
// from old bytes 570 to 579 (as the test below derives them), and zero everywhere else.
TEST_F(Theme, EveryByteOfTheNewRecord) {
  // The pattern is never 0, so a byte that should have been cleared shows up against the expected
  // zeros.
  ByteVec old_rec = Patterned(768);
  // String lengths: above the capacity (cut), short with stale bytes behind, full, empty, one.
  const std::pair<size_t, uint8_t> lengths[] = {{4, 25},  {25, 5},  {66, 80},
                                                {147, 0}, {228, 1}, {309, 79}};
  for (auto [offset, length] : lengths) old_rec[offset] = length;
  // Values 100 to 109 let each byte of the groups be traced to its source: 105 in a group came
  // from old byte 575.
  for (size_t i = 0; i < 10; ++i) old_rec[570 + i] = static_cast<uint8_t>(100 + i);
  // The four constants at 398 push the following fields back by 4, so 403 goes to 407. The 13
  // bytes at old 455 are left out, which turns the shift into 9 the other way: 468 goes to 459.
  const Carry carries[] = {
      {4, 4, 20, 20},     {25, 25, 40, 40},   {66, 66, 80, 80}, {147, 147, 80, 80},
      {228, 228, 80, 80}, {309, 309, 80, 80}, {0, 0, 4},        {390, 390, 7},
      {398, 402, 5},      {403, 407, 13},     {416, 420, 13},   {429, 433, 13},
      {442, 446, 13},     {468, 459, 13},     {559, 472, 10},   {569, 482, 1},
  };
  const ByteVec group_a = {100, 0, 101, 102, 103, 104, 105, 106,
                           107, 0, 108, 109, 113, 127, 30,  31};
  const ByteVec group_b = {1, 0, 9, 1, 9, 9, 105, 106, 11, 0, 108, 7, 7, 15, 31, 27};
  // Four groups of 16 bytes follow each other from 483 to 546; the second one differs from the
  // other three.
  const ByteVec expected = ExpectedRecord(
      old_rec, 576, carries,
      {{398, {93, 9, 91, 9}}, {483, group_a}, {499, group_b}, {515, group_a}, {531, group_a}});
  ASSERT_EQ(expected[4], 20) << "the first string's length is cut to its capacity";
  EXPECT_EQ(FirstDifference(ConvertOne(old_rec), expected), "");
}

TEST_F(Theme, GroupsFromOldBytes570To579) {
  ByteVec old_rec = Patterned(768);
  for (size_t i = 0; i < 10; ++i) old_rec[570 + i] = static_cast<uint8_t>(100 + i);
  const ByteVec rec = ConvertOne(old_rec);

  const ByteVec group_a = {100, 0, 101, 102, 103, 104, 105, 106,
                           107, 0, 108, 109, 113, 127, 30,  31};
  const ByteVec group_b = {1, 0, 9, 1, 9, 9, 105, 106, 11, 0, 108, 7, 7, 15, 31, 27};
  // Compared group by group, so a failure names the group, where the whole-record test reports
  // only a first difference.
  EXPECT_EQ(ByteVec(rec.begin() + 483, rec.begin() + 499), group_a);
  EXPECT_EQ(ByteVec(rec.begin() + 499, rec.begin() + 515), group_b);
  EXPECT_EQ(ByteVec(rec.begin() + 515, rec.begin() + 531), group_a);
  EXPECT_EQ(ByteVec(rec.begin() + 531, rec.begin() + 547), group_a);
}

TEST_F(Theme, ConstantsAt398WhateverTheOldRecordHolds) {
  // 93 is also the first constant, so one fill already matches at that position while 0 and 0xFF
  // match nowhere.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}, uint8_t{93}}) {
    ByteVec old_rec(768, fill);
    // Empties the six strings, so that the fill value is not taken for a length.
    for (size_t s : {4, 25, 66, 147, 228, 309}) old_rec[s] = 0;
    const ByteVec rec = ConvertOne(old_rec);
    EXPECT_EQ(ByteVec(rec.begin() + 398, rec.begin() + 402), (ByteVec{93, 9, 91, 9})) << +fill;
  }
}

TEST_F(Theme, DroppedBytesHaveNoEffect) {
  const ByteVec base = Patterned(768);
  ByteVec changed = base;
  changed[397] ^= 0xFF;
  for (size_t i = 455; i < 468; ++i) changed[i] ^= 0xFF;  // unit 5
  for (size_t i = 481; i < 559; ++i) changed[i] ^= 0xFF;
  for (size_t i = 580; i < 768; ++i) changed[i] ^= 0xFF;
  // Characters behind a string's length are stale bytes, not part of its value.
  changed[25] = 5;
  ByteVec base_short = base;
  // The comparison needs the same length on both sides, or the string itself would differ.
  base_short[25] = 5;
  for (size_t i = 31; i <= 65; ++i) changed[i] ^= 0xFF;
  EXPECT_EQ(ConvertOne(changed), ConvertOne(base_short));
}

TEST_F(Theme, WholeRecordsOnly) {
  struct Case {
    size_t old_records, extra, new_size;
  };
  // An empty file is a success with an empty result, and 767 extra bytes, one short of a record,
  // add nothing.
  const Case cases[] = {{0, 0, 0}, {2, 100, 1152}, {1, 767, 576}, {3, 0, 1728}};
  for (const Case& c : cases) {
    const ByteVec first = Patterned(768, 1);
    WriteFile("data/theme.dat", Repeat(first, c.old_records, c.extra));
    ASSERT_TRUE(Run(UpdateTheme112));
    EXPECT_EQ(out_, std::string(kTitle) + "DONE\n");
    const ByteVec now = ReadFile("data/theme.dat");
    EXPECT_EQ(now.size(), c.new_size) << c.old_records << " records + " << c.extra;
    EXPECT_FALSE(testing::Exists("data/theme.new"));
  }
}

}  // namespace
}  // namespace upgrade
