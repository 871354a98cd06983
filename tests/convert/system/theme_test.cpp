// The theme records: 768 bytes old, 576 bytes new; offsets from the theme record tables.
#include <gtest/gtest.h>

#include "convert/system/system.h"
#include "tests/convert/system/system_fixture.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Patterned;
using testing::ReadFile;
using testing::Repeat;
using testing::WriteFile;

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

TEST_F(Theme, FieldsArriveAtTheirNewOffsets) {
  ByteVec old_rec = Patterned(768);
  struct StrCase {
    size_t old_offset, new_offset, cap;
    uint8_t length;  // as stored in the old record
    uint8_t expected_length;
  };
  const StrCase strings[] = {
      {4, 4, 20, 25, 20},  // a length above the capacity is cut
      {25, 25, 40, 5, 5},   {66, 66, 80, 80, 80},   {147, 147, 80, 0, 0},
      {228, 228, 80, 1, 1}, {309, 309, 80, 79, 79},
  };
  for (const StrCase& s : strings) old_rec[s.old_offset] = s.length;

  const ByteVec rec = ConvertOne(old_rec);
  for (const StrCase& s : strings) {
    ASSERT_EQ(rec[s.new_offset], s.expected_length) << s.new_offset;
    for (size_t i = 1; i <= s.cap; ++i) {
      const uint8_t want = i <= s.expected_length ? old_rec[s.old_offset + i] : 0;
      ASSERT_EQ(rec[s.new_offset + i], want) << "string at " << s.new_offset << " char " << i;
    }
  }
  struct RawCase {
    size_t old_offset, new_offset, size;
  };
  const RawCase ranges[] = {
      {0, 0, 4},      {390, 390, 7},  {398, 402, 5},  {403, 407, 13}, {416, 420, 13},
      {429, 433, 13}, {442, 446, 13}, {468, 459, 13}, {559, 472, 10}, {569, 482, 1},
  };
  for (const RawCase& r : ranges) {
    for (size_t i = 0; i < r.size; ++i) {
      ASSERT_EQ(rec[r.new_offset + i], old_rec[r.old_offset + i])
          << "new offset " << r.new_offset + i;
    }
  }
  EXPECT_EQ(rec[397], 0);
  for (size_t i = 547; i < 576; ++i) ASSERT_EQ(rec[i], 0) << i;
}

TEST_F(Theme, GroupsFromOldBytes570To579) {
  ByteVec old_rec = Patterned(768);
  for (size_t i = 0; i < 10; ++i) old_rec[570 + i] = static_cast<uint8_t>(100 + i);
  const ByteVec rec = ConvertOne(old_rec);

  const ByteVec group_a = {100, 0, 101, 102, 103, 104, 105, 106,
                           107, 0, 108, 109, 113, 127, 30,  31};
  const ByteVec group_b = {1, 0, 9, 1, 9, 9, 105, 106, 11, 0, 108, 7, 7, 15, 31, 27};
  EXPECT_EQ(ByteVec(rec.begin() + 483, rec.begin() + 499), group_a);
  EXPECT_EQ(ByteVec(rec.begin() + 499, rec.begin() + 515), group_b);
  EXPECT_EQ(ByteVec(rec.begin() + 515, rec.begin() + 531), group_a);
  EXPECT_EQ(ByteVec(rec.begin() + 531, rec.begin() + 547), group_a);
}

TEST_F(Theme, ConstantsAt398WhateverTheOldRecordHolds) {
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}, uint8_t{93}}) {
    ByteVec old_rec(768, fill);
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
  base_short[25] = 5;
  for (size_t i = 31; i <= 65; ++i) changed[i] ^= 0xFF;
  EXPECT_EQ(ConvertOne(changed), ConvertOne(base_short));
}

TEST_F(Theme, WholeRecordsOnly) {
  struct Case {
    size_t old_records, extra, new_size;
  };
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
