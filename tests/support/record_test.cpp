/*
 * Checks the moves that carry fields from an old record to a new one, and the string fields held
 * as a length byte followed by characters. The run-time tests fill small arrays with known bytes,
 * apply a move table or a string call, and compare single bytes of the result, bytes outside the
 * value among them. The check of a table against the two record sizes runs in static_assert, so a
 * wrong answer there stops the build.
 */
#include "support/record.h"

#include <gtest/gtest.h>

#include <array>

namespace upgrade {
namespace {

TEST(Record, StringMoveCopiesTheValueOnly) {
  std::array<uint8_t, 32> old_rec{};
  std::array<uint8_t, 32> out{};
  // Length 5, then stale bytes behind the value.
  old_rec[0] = 5;
  for (int i = 1; i <= 10; ++i) old_rec[i] = static_cast<uint8_t>('a' + i - 1);
  constexpr Move moves[] = {Str(0, 10, 12, 10)};
  ApplyMoves(moves, old_rec, out);
  EXPECT_EQ(out[12], 5);
  EXPECT_EQ(std::string(out.begin() + 13, out.begin() + 18), "abcde");
  // 'f' to 'j' lie behind the value at old_rec[6] to [10]; a copy of the whole field would bring
  // them to out[18] to [22].
  for (int i = 18; i < 23; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(Record, StringMoveCutsToBothCapacities) {
  struct Case {
    uint8_t length_byte;
    uint32_t from_cap;
    uint32_t to_cap;
    uint8_t expected;
  };
  const Case cases[] = {
      {200, 30, 40, 30},  // cut by the old field
      {30, 30, 20, 20},   // cut by the new field
      {12, 30, 20, 12},
      {0, 30, 20, 0},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 256> old_rec{};
    old_rec.fill('x');
    old_rec[0] = c.length_byte;
    std::array<uint8_t, 64> out{};
    const Move moves[] = {Str(0, c.from_cap, 10, c.to_cap)};
    ApplyMoves(moves, old_rec, out);
    EXPECT_EQ(out[10], c.expected);
    for (uint32_t i = 11 + c.expected; i < 11 + c.to_cap; ++i) EXPECT_EQ(out[i], 0);
  }
}

TEST(Record, WidenZeroExtends) {
  std::array<uint8_t, 4> old_rec{0xFF, 0xFF, 0x12, 0x34};
  std::array<uint8_t, 8> out;
  // Filled with 0xAA so that bytes 4 and 5 read as zero only if the move writes them.
  out.fill(0xAA);
  constexpr Move moves[] = {Widen(0, 2, 2, 4), Raw(2, 6, 2)};
  ApplyMoves(moves, old_rec, out);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xFF);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], 0x12);
  EXPECT_EQ(out[7], 0x34);
}

TEST(Record, MovesFitCatchesTablesThatOverrun) {
  constexpr Move ok[] = {Str(0, 30, 0, 30)};
  constexpr Move too_far[] = {Str(0, 30, 10, 30)};
  constexpr Move mismatched[] = {Raw(0, 0, 4)};
  static_assert(MovesFit(ok, 31, 31));
  // The target needs a length byte and 30 characters from offset 10, so it ends at 41, past the 31
  // bytes.
  static_assert(!MovesFit(too_far, 31, 31));
  static_assert(MovesFit(mismatched, 4, 4));
  static_assert(!MovesFit(mismatched, 3, 4));
}

TEST(Record, GetAndPutStr) {
  std::array<uint8_t, 10> rec{};
  rec.fill('z');
  PutStr(rec, StrField{1, 4}, "abcdef");
  EXPECT_EQ(rec[1], 4);
  EXPECT_EQ(GetStr(rec, StrField{1, 4}), "abcd");
  EXPECT_EQ(rec[6], 'z');  // outside the field
  rec[1] = 9;              // a length byte beyond the capacity
  EXPECT_EQ(GetStr(rec, StrField{1, 4}), "abcd");
}

}  // namespace
}  // namespace upgrade
