// The 1.10 user record: 1536 bytes, one per user account in users.dat up to data version
// "1.12 A37".
#pragma once

#include <array>
#include <cstdint>

#include "convert/installation.h"
#include "support/le.h"
#include "support/record.h"

namespace upgrade {

constexpr uint32_t kRecUser110Size = 1536;
// int32: the user's permanent index.
constexpr uint32_t kPermIdxOffset = 0;

// The fields the conversion computes from rather than copies; the carried fields are listed once,
// in the conversion's table of moves.
struct RecUser110 {
  static constexpr StrField kPassword{70, 15};
  // Two MM/DD/YY date strings.
  static constexpr StrField kDate1{923, 8};
  static constexpr StrField kDate2{933, 8};
  // Two DOS packed date-times, int32.
  static constexpr uint32_t kDosTime1 = 1044;
  static constexpr uint32_t kDosTime2 = 1048;

  std::array<uint8_t, kRecUser110Size> bytes{};

  int32_t PermIdx() const { return GetLEI32(bytes.data() + kPermIdxOffset); }
};

// Reads record `number` (counting from 1) of DataPath + "users.dat" into `user`. False, with
// `user` unchanged, for a number below 1 or past the last whole record, or when the file cannot
// be opened or read. Opens and closes the file on every call; prints nothing.
bool GetUserByRec110(const Installation& inst, int32_t number, RecUser110& user);

}  // namespace upgrade
