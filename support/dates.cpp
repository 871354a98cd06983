/*
 * Converts dates by way of day numbers: a packed DOS time is split into its bit fields, DateG2J
 * turns the calendar date into a Julian day, and the days since the Unix epoch become seconds.
 * DateStr2Julian uses a formula of its own.
 */
#include "support/dates.h"

#include <ctime>
#include <string>

#include "support/platform/process.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr int64_t kUnixEpochJulian = 2440588;

// Rounds down where C++ division rounds toward zero: -1 over 4 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Characters `first` and `first + 1` (counting from 1) read as a number; 0 if missing.
int64_t Field(std::string_view date, size_t first) {
  if (date.size() < first) return 0;
  return StrS2I(date.substr(first - 1, 2));
}

}  // namespace

void DateG2J(int32_t year, int32_t month, int32_t day, int32_t& julian) {
  int64_t y = year;
  int64_t m = month;
  // The year is counted from March, so that a leap day comes last: 1 January 1970 becomes month 10
  // of 1969 and gives 2440588.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;
  int64_t c = y / 100;
  int64_t r = y % 100;
  int64_t sum =
      FloorDiv(146097 * c, 4) + FloorDiv(1461 * r, 4) + FloorDiv(153 * m + 2, 5) + day + 1721119;
  julian = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

// The seven year bits hold 1980 to 2107, and other years wrap. Seconds are stored halved, so 59
// comes back as 58.
int32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
  uint32_t v =
      (static_cast<uint32_t>(year - 1980) & 0x7F) << 25 |
      (static_cast<uint32_t>(month) & 0x0F) << 21 | (static_cast<uint32_t>(day) & 0x1F) << 16 |
      (static_cast<uint32_t>(hour) & 0x1F) << 11 | (static_cast<uint32_t>(minute) & 0x3F) << 5 |
      (static_cast<uint32_t>(second / 2) & 0x1F);
  return static_cast<int32_t>(v);
}

int32_t CurDateDos() {
  std::tm local{};
  LocalTime(std::time(nullptr), &local);
  return PackDos(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
}

int32_t DateStr2Julian(std::string_view date) {
  int64_t m = Field(date, 1);
  int64_t d = Field(date, 4);
  int64_t y = Field(date, 7);
  if (m == 0 && d == 0 && y == 0) return 0;
  // Year 19 is read as 2019, year 20 as 1920.
  y += y < 20 ? 2000 : 1900;
  // Truncation matters here: January and February give -1, March to December 0.
  int64_t a = (m - 14) / 12;
  int64_t result = d - 32075 + 1461 * (y + 4800 + a) / 4 + 367 * (m - 2 - 12 * a) / 12 -
                   3 * ((y + 4900 + a) / 100) / 4;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
}

bool DateValid(std::string_view date) {
  auto m = static_cast<uint8_t>(Field(date, 1));
  auto d = static_cast<uint8_t>(Field(date, 4));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

int32_t DateDT2Unix(const DateTime& dt) {
  int32_t julian = 0;
  DateG2J(dt.year, dt.month, dt.day, julian);
  int64_t days = static_cast<int64_t>(julian) - kUnixEpochJulian;
  int64_t seconds = days * 86400 + int64_t{dt.hour} * 3600 + int64_t{dt.minute} * 60 + dt.second;
  // Keeps the low 32 bits, so times after January 2038 turn negative.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

// Nothing is range-checked: a packed 0 has month 0 and day 0, which DateG2J counts back to 30
// November 1979.
int32_t DateDos2Unix(int32_t packed) {
  auto v = static_cast<uint32_t>(packed);
  DateTime dt{};
  dt.second = static_cast<uint16_t>((v & 0x1F) * 2);
  dt.minute = static_cast<uint16_t>((v >> 5) & 0x3F);
  dt.hour = static_cast<uint16_t>((v >> 11) & 0x1F);
  dt.day = static_cast<uint16_t>((v >> 16) & 0x1F);
  dt.month = static_cast<uint16_t>((v >> 21) & 0x0F);
  dt.year = static_cast<uint16_t>((v >> 25) + 1980);
  return DateDT2Unix(dt);
}

}  // namespace upgrade
