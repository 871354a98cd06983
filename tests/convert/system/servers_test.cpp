// The server records: 128 bytes old, 384 bytes new; offsets from the server record tables.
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
using testing::WriteFile;

// Runs Update112Servers on one old record at a time and compares what it leaves in
// data/servers.new with bytes worked out by hand. OldServer builds the input; ConvertOne writes
// it, converts it and reads the result back. The system path in the fixture's header is a second
// input, since the web root is made from it, so a test that needs another path must set it before
// converting.
class Servers : public testing::SystemFiles {
 protected:
  ByteVec ConvertOne(const ByteVec& old_rec) {
    WriteFile("data/servers.dat", old_rec);
    EXPECT_TRUE(Run(Update112Servers));
    EXPECT_EQ(out_, "Updating Server records to 1.12 : Success\n");
    ByteVec rec = ReadFile("data/servers.new");
    EXPECT_EQ(rec.size(), 384u);
    return rec;
  }
  static ByteVec OldServer() {
    ByteVec rec = Patterned(128);
    // The pattern gives no usable length here: at 66 it would be (66 * 13 + 5) % 255 + 1 = 99, far
    // above the capacity of 6.
    rec[1] = 19;  // str 19, full
    rec[21] = 7;  // str 39, with stale bytes behind
    rec[66] = 6;  // str 6, full
    return rec;
  }
};

// Every byte of the new record: the carried fields, the web root made from the system path
// "/srv/bbs/" (the next test covers others), and zero everywhere else.
TEST_F(Servers, EveryByteOfTheNewRecord) {
  const ByteVec old_rec = OldServer();
  // Old offset, new offset, byte count; a fourth number marks a string and is its new capacity.
  // The string at 66 grows from 6 to 8, so old byte 73 moves to 75.
  const Carry carries[] = {
      {1, 1, 19, 19}, {21, 21, 39, 39}, {66, 66, 6, 8}, {0, 0, 1},   {61, 61, 1}, {62, 62, 4},
      {73, 75, 2},    {75, 77, 2},      {77, 79, 1},    {78, 80, 1}, {79, 81, 2}, {81, 87, 1},
      {82, 88, 1},    {83, 89, 1},      {84, 83, 2},    {86, 85, 1}, {87, 90, 2}, {89, 92, 1},
      {90, 93, 1},    {91, 94, 1},      {92, 86, 1},    {93, 95, 1},
  };
  const std::string web_root = "/srv/bbs/webroot/";
  ByteVec root = {static_cast<uint8_t>(web_root.size())};
  root.insert(root.end(), web_root.begin(), web_root.end());
  const ByteVec expected = ExpectedRecord(old_rec, 384, carries, {{96, root}});
  ASSERT_EQ(expected[21], 7) << "the second string is short, with stale bytes behind it";
  EXPECT_EQ(FirstDifference(ConvertOne(old_rec), expected), "");
}

// Old bytes 84, 85 and 92 end up in front of old 81 to 83, so a plain shift of the whole block
// would fail here.
TEST_F(Servers, BytesThatChangePlaces) {
  ByteVec old_rec = OldServer();
  const uint8_t marks[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  old_rec[84] = marks[0];
  old_rec[85] = marks[1];
  old_rec[92] = marks[2];
  old_rec[81] = marks[3];
  old_rec[82] = marks[4];
  old_rec[83] = marks[5];
  const ByteVec rec = ConvertOne(old_rec);
  EXPECT_EQ(rec[83], marks[0]);
  EXPECT_EQ(rec[84], marks[1]);
  EXPECT_EQ(rec[86], marks[2]);
  EXPECT_EQ(rec[87], marks[3]);
  EXPECT_EQ(rec[88], marks[4]);
  EXPECT_EQ(rec[89], marks[5]);
}

TEST_F(Servers, WebRootFromTheSystemPath) {
  struct Case {
    std::string system_path;
    std::string web_root;
  };
  const std::string long_path = "/" + std::string(73, 'p') + "/";  // 75 characters
  // With all of "webroot/" the long path would reach 83 characters; the field holds 80, so the
  // last three are cut.
  const Case cases[] = {
      {"/home/bbs/", "/home/bbs/webroot/"},
      {long_path, long_path + "webro"},
      {"", "webroot/"},
  };
  for (const Case& c : cases) {
    SetPaths("data/", c.system_path);
    const ByteVec rec = ConvertOne(OldServer());
    ASSERT_EQ(rec[96], c.web_root.size()) << c.system_path;
    EXPECT_EQ(std::string(rec.begin() + 97, rec.begin() + 97 + rec[96]), c.web_root);
    // The field ends at 97 + 80 = 177; what a shorter root leaves unused must be zero.
    for (size_t i = 97 + c.web_root.size(); i < 177; ++i) ASSERT_EQ(rec[i], 0) << i;
  }
  EXPECT_EQ(long_path.size() + 5, 80u);
}

TEST_F(Servers, DroppedBytesHaveNoEffect) {
  const ByteVec base = OldServer();
  ByteVec changed = base;
  for (size_t i = 94; i < 128; ++i) changed[i] ^= 0xFF;
  for (size_t i = 29; i < 61; ++i) changed[i] ^= 0xFF;  // behind the 7 characters at 21
  EXPECT_EQ(ConvertOne(changed), ConvertOne(base));
}

}  // namespace
}  // namespace upgrade
