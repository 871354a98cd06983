// The 1.12 user record and the conversion of users.dat from the 1.10 layout.
#pragma once

#include <array>
#include <cstdint>

#include "convert/conversion.h"
#include "convert/users/password.h"
#include "support/record.h"

namespace upgrade {

constexpr uint32_t kRecUserSize = 1536;

// The fields of the 1.12 record that the conversions compute or look at.
struct RecUser {
  static constexpr uint32_t kPermIdx = 0;  // int32
  // NewUserPasswordRecord.
  static constexpr uint32_t kPassword = 8;
  // Julian day numbers, int32, of the two 1.10 date strings.
  static constexpr uint32_t kJulian1 = 1008;
  static constexpr uint32_t kJulian2 = 1013;
  // Unix seconds, int32, of the two 1.10 DOS date-times.
  static constexpr uint32_t kUnixTime1 = 1235;
  static constexpr uint32_t kUnixTime2 = 1239;
  // 32-bit, written as 0.
  static constexpr uint32_t kZeroed1408 = 1408;
  // The password text carried over from 1.10 until the password conversion hashes it.
  static constexpr StrField kOldPassword{1412, 15};

  std::array<uint8_t, kRecUserSize> bytes{};
};

// users.dat (1.10 records) -> users.new (1.12 records), passwords hashed. Uses every core.
bool Update112UserBase(const Installation& inst, RunContext& run);

// The same on a chosen number of threads; the output does not depend on it.
bool ConvertUserBase(const Installation& inst, RunContext& run, unsigned threads);

extern const Conversion kUserBaseConversion;

}  // namespace upgrade
