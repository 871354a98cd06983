// The event records: 412 bytes old, 640 bytes new; offsets from the event record tables.
#include <gtest/gtest.h>

#include "convert/system/system.h"
#include "support/le.h"
#include "tests/convert/system/system_fixture.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Patterned;
using testing::ReadFile;
using testing::WriteFile;

class Events : public testing::SystemFiles {
 protected:
  ByteVec Convert(const ByteVec& old_file) {
    WriteFile("data/event.dat", old_file);
    EXPECT_TRUE(Run(Update112Events));
    EXPECT_EQ(out_, "Updating Event records to 1.12 : Success\n");
    return ReadFile("data/event.new");
  }
  static ByteVec OldEvent(unsigned salt = 0) {
    ByteVec rec = Patterned(412, salt);
    rec[1] = 40;   // str 40, full
    rec[52] = 9;   // str 160 with stale bytes behind
    rec[213] = 3;  // str 160, three characters
    return rec;
  }
};

TEST_F(Events, FieldsArriveAtTheirNewOffsets) {
  const ByteVec old_rec = OldEvent();
  const ByteVec rec = Convert(old_rec);
  ASSERT_EQ(rec.size(), 640u);
  EXPECT_EQ(GetLEI32(rec.data() + 0), 1);
  struct RawCase {
    size_t old_offset, new_offset, size;
  };
  const RawCase ranges[] = {
      {0, 4, 1},     {1, 6, 41},    {42, 47, 1},   {43, 48, 2},   {45, 50, 7},   {52, 57, 10},
      {213, 218, 4}, {213, 379, 4}, {375, 540, 1}, {376, 547, 4}, {380, 551, 1},
  };
  for (const RawCase& r : ranges) {
    for (size_t i = 0; i < r.size; ++i) {
      ASSERT_EQ(rec[r.new_offset + i], old_rec[r.old_offset + i])
          << "new offset " << r.new_offset + i;
    }
  }
  struct ZeroRange {
    size_t from, to;  // to excluded
  };
  const ZeroRange zeros[] = {{5, 6}, {67, 218}, {222, 379}, {383, 540}, {541, 547}, {552, 640}};
  for (const ZeroRange& z : zeros) {
    for (size_t i = z.from; i < z.to; ++i) ASSERT_EQ(rec[i], 0) << i;
  }
}

TEST_F(Events, IndexesCountTheRecords) {
  ByteVec three;
  for (unsigned salt : {1u, 2u, 3u}) {
    const ByteVec r = OldEvent(salt);
    three.insert(three.end(), r.begin(), r.end());
  }
  const ByteVec rec = Convert(three);
  ASSERT_EQ(rec.size(), 3 * 640u);
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(GetLEI32(rec.data() + n * 640), static_cast<int32_t>(n + 1));
    EXPECT_EQ(rec[n * 640 + 4], three[n * 412]) << "record " << n + 1;
  }
}

TEST_F(Events, DroppedBytesHaveNoEffect) {
  const ByteVec base = OldEvent();
  ByteVec changed = base;
  changed[374] ^= 0xFF;
  for (size_t i = 381; i < 412; ++i) changed[i] ^= 0xFF;
  for (size_t i = 217; i < 374; ++i) changed[i] ^= 0xFF;  // behind the 3 characters at 213
  EXPECT_EQ(Convert(changed), Convert(base));
}

}  // namespace
}  // namespace upgrade
