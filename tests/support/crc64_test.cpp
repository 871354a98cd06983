#include "support/crc64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace upgrade {
namespace {

TEST(Crc64, TableRows) {
  EXPECT_EQ(kCrc64Table[0], 0u);
  EXPECT_EQ(kCrc64Table[1], 0x7AD870C830358979ULL);
  EXPECT_EQ(kCrc64Table[2], 0xF5B0E190606B12F2ULL);
  EXPECT_EQ(kCrc64Table[128], 0x95AC9329AC4BC9B5ULL);
  EXPECT_EQ(kCrc64Table[255], 0x29B7D047EFEC8728ULL);
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(static_cast<uint64_t>(StringCRC64("123456789")), 0xCAA717168609F281ULL);
  EXPECT_EQ(StringCRC64("123456789"), -3844078371431910783LL);
  EXPECT_EQ(static_cast<uint64_t>(StringCRC64("abc")), 0xF10896EFC03E0514ULL);
  EXPECT_EQ(static_cast<uint64_t>(StringCRC64("A")), 0x8CEA85CD5A48DCC1ULL);
  EXPECT_NE(StringCRC64("a"), StringCRC64("A"));
  EXPECT_EQ(StringCRC64(""), -1);
  // From a running value of 0 the same routine gives the CRC-64/REDIS check value.
  EXPECT_EQ(CRC64(0, "123456789", 9), 0xE9C6D914C4B8D9CAULL);
}

TEST(Crc64, NullAddressAndZeroCount) {
  EXPECT_EQ(CRC64(0, nullptr, 0), ~uint64_t{0});
  EXPECT_EQ(CRC64(1234, nullptr, 99), ~uint64_t{0});
  EXPECT_EQ(CRC64(1234, "x", 0), 1234u);
}

TEST(Crc64, PiecesGiveTheSameResultAsOneRun) {
  EXPECT_EQ(CRC64(CRC64(~0ULL, "1234", 4), "56789", 5), CRC64(~0ULL, "123456789", 9));
  // Every split of a longer run, so that both the 8-byte loop and the byte tail are crossed.
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  uint64_t whole = CRC64(~0ULL, text.data(), static_cast<uint32_t>(text.size()));
  uint64_t bytewise = ~0ULL;
  for (char c : text) bytewise = CRC64(bytewise, &c, 1);
  EXPECT_EQ(bytewise, whole);
  for (uint32_t cut = 0; cut <= text.size(); ++cut) {
    uint64_t first = CRC64(~0ULL, text.data(), cut);
    EXPECT_EQ(CRC64(first, text.data() + cut, static_cast<uint32_t>(text.size()) - cut), whole);
  }
}

// Bit by bit from the polynomial alone, sharing nothing with the tables.
uint64_t BitwiseCRC64(uint64_t crc, const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
  }
  return crc;
}

TEST(Crc64, EveryLengthAndAlignmentAgreesWithTheBitwiseCrc) {
  std::mt19937_64 random(20261221);
  std::vector<uint8_t> bytes(4096 + 64);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  // Lengths around every multiple of the 16-byte block up to a few blocks, then long runs, each
  // from several misalignments and running values.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1000u, 4095u, 4096u}) lengths.push_back(n);
  for (const size_t n : lengths) {
    for (size_t from = 0; from < 24 && from + n <= bytes.size(); from += 5) {
      for (const uint64_t start : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x0123456789ABCDEF}}) {
        ASSERT_EQ(CRC64(start, bytes.data() + from, static_cast<uint32_t>(n)),
                  BitwiseCRC64(start, bytes, from, n))
            << "length " << n << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace upgrade
