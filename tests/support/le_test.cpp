/*
 * Pins the byte layout of the little-endian helpers by looking at single bytes, since a round trip
 * alone would also pass if Put and Get shared a wrong order.
 */
#include "support/le.h"

#include <gtest/gtest.h>

namespace upgrade {
namespace {

TEST(LittleEndian, PinsByteOrder) {
  uint8_t b[8] = {};
  PutLE32(b, 0x04030201);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(GetLE32(b), 0x04030201u);

  PutLE16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);

  PutLE64(b, 0x0807060504030201ULL);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(GetLE64(b), 0x0807060504030201ULL);
}

TEST(LittleEndian, SignedValuesKeepTheirBits) {
  uint8_t b[8] = {};
  PutLEI32(b, -1);
  EXPECT_EQ(GetLE32(b), 0xFFFFFFFFu);
  EXPECT_EQ(GetLEI32(b), -1);
  // As two's complement this is 0xCAA717168609F281, so 0x81 is stored first and 0xCA last.
  PutLEI64(b, -3844078371431910783LL);
  const uint8_t expected[8] = {0x81, 0xF2, 0x09, 0x86, 0x16, 0x17, 0xA7, 0xCA};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], expected[i]);
}

}  // namespace
}  // namespace upgrade
