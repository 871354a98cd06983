// The event records: 412 bytes old, 640 bytes new; offsets from the event record tables.
#include <gtest/gtest.h>

#include "convert/system/system.h"
#include "support/le.h"
#include "tests/convert/system/system_fixture.h"
#include "tests/testing/expected_record.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Carry;
using testing::ExpectedRecord;
using testing::FirstDifference;
using testing::Le32;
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

// Every byte of the new record: its index, the carried fields (the third string twice), and
// zero everywhere else.
TEST_F(Events, EveryByteOfTheNewRecord) {
  const ByteVec old_rec = OldEvent();
  const Carry carries[] = {
      {0, 4, 1},     {1, 6, 40, 40},     {42, 47, 1},          {43, 48, 2},
      {45, 50, 7},   {52, 57, 160, 160}, {213, 218, 160, 160}, {213, 379, 160, 160},
      {375, 540, 1}, {376, 547, 4},      {380, 551, 1},
  };
  const ByteVec expected = ExpectedRecord(old_rec, 640, carries, {{0, Le32(1)}});
  ASSERT_EQ(expected[57], 9) << "the second string is short, with stale bytes behind it";
  EXPECT_EQ(FirstDifference(Convert(old_rec), expected), "");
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
