// The server records: 128 bytes old, 384 bytes new; offsets from the server record tables.
#include <gtest/gtest.h>

#include "convert/system/system.h"
#include "tests/convert/system/system_fixture.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Patterned;
using testing::ReadFile;
using testing::WriteFile;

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
    rec[1] = 19;  // str 19, full
    rec[21] = 7;  // str 39, with stale bytes behind
    rec[66] = 6;  // str 6, full
    return rec;
  }
};

TEST_F(Servers, FieldsArriveAtTheirNewOffsets) {
  const ByteVec old_rec = OldServer();
  const ByteVec rec = ConvertOne(old_rec);
  struct RawCase {
    size_t old_offset, new_offset, size;
  };
  const RawCase ranges[] = {
      {0, 0, 1},   {61, 61, 1}, {62, 62, 4}, {73, 75, 2}, {75, 77, 2}, {77, 79, 1}, {78, 80, 1},
      {79, 81, 2}, {81, 87, 1}, {82, 88, 1}, {83, 89, 1}, {84, 83, 2}, {86, 85, 1}, {87, 90, 2},
      {89, 92, 1}, {90, 93, 1}, {91, 94, 1}, {92, 86, 1}, {93, 95, 1},
  };
  for (const RawCase& r : ranges) {
    for (size_t i = 0; i < r.size; ++i) {
      ASSERT_EQ(rec[r.new_offset + i], old_rec[r.old_offset + i])
          << "new offset " << r.new_offset + i;
    }
  }
  // Strings: str 19 at 1, str 39 at 21 (7 characters, the rest zero), str 6 widened to str 8.
  EXPECT_EQ(ByteVec(rec.begin() + 1, rec.begin() + 21),
            ByteVec(old_rec.begin() + 1, old_rec.begin() + 21));
  EXPECT_EQ(ByteVec(rec.begin() + 21, rec.begin() + 29),
            ByteVec(old_rec.begin() + 21, old_rec.begin() + 29));
  for (size_t i = 29; i < 61; ++i) ASSERT_EQ(rec[i], 0) << i;
  EXPECT_EQ(ByteVec(rec.begin() + 66, rec.begin() + 73),
            ByteVec(old_rec.begin() + 66, old_rec.begin() + 73));
  EXPECT_EQ(rec[73], 0);
  EXPECT_EQ(rec[74], 0);
  for (size_t i = 177; i < 384; ++i) ASSERT_EQ(rec[i], 0) << i;
}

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
