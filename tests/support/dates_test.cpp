/*
 * Checks the conversions between calendar dates, date strings, Julian day numbers, packed DOS
 * times and Unix seconds. Most tests loop over a table of inputs and expected results, with the
 * input printed on failure. The time zone test changes the process-wide TZ and puts it back before
 * it ends.
 */
#include "support/dates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace upgrade {
namespace {

TEST(Dates, GregorianToJulian) {
  struct Case {
    int32_t y, m, d, expected;
  };
  const Case cases[] = {
      {1970, 1, 1, 2440588}, {2000, 1, 1, 2451545},  {2000, 2, 29, 2451604},
      {1980, 1, 1, 2444240}, {1999, 4, 31, 2451300},  // runs on into May
      {1980, 0, 0, 2444208},                          // month 0, day 0: 1979-11-30
  };
  for (const Case& c : cases) {
    int32_t j = 0;
    DateG2J(c.y, c.m, c.d, j);
    EXPECT_EQ(j, c.expected) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(Dates, StringToJulian) {
  struct Case {
    std::string text;
    int32_t expected;
  };
  // Years 00 to 19 fall in the 2000s and 20 to 99 in the 1900s; a missing year counts as 00. Month
  // 13 of 1999 runs on to 2000-01-01, but "1/5/99", without its padding, gives 0.
  const Case cases[] = {
      {"01/01/70", 2440588}, {"12/31/99", 2451544}, {"01/01/00", 2451545},
      {"02/29/00", 2451604}, {"12/31/19", 2458849}, {"01/01/20", 2422325},
      {"07/04/76", 2442964}, {"00/00/00", 0},       {"", 0},
      {"  /  /  ", 0},       {"1/5/99", 0},         {"13/01/99", 2451545},
      {"04/31/99", 2451300}, {"12/31", 2451910},    {"02/30/99", 2451240},
      {" 1/ 5/99", 2451184}, {"01-01-70", 2440588},
  };
  for (const Case& c : cases) EXPECT_EQ(DateStr2Julian(c.text), c.expected) << "'" << c.text << "'";
}

TEST(Dates, Valid) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only month 1 to 12 and day 1 to 31 are required, not the month's own length, so 02/30 passes.
  const Case cases[] = {
      {"12/31/99", true},  {" 1/ 5/99", true},  {"02/30/99", true},  {"12/31", true},
      {"13/01/99", false}, {"00/15/99", false}, {"12/00/99", false}, {"12/32/99", false},
      {"-1/05/99", false}, {"1/5/99", false},   {"", false},         {"13/13/13", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DateValid(c.text), c.valid) << "'" << c.text << "'";
}

TEST(Dates, DosToUnix) {
  struct Case {
    uint32_t packed;
    int32_t expected;
  };
  const Case cases[] = {
      {0x3CCF6DAF, 1276609530},  // 2010-06-15 13:45:30
      {0x00210000, 315532800},   // 1980-01-01 00:00:00
      {0, 312768000},            // 1979-11-30 00:00:00
      {0x743319C3, 2147483646},  // 2038-01-19 03:14:06
      {0x743319C4, INT32_MIN},   // two seconds later: wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateDos2Unix(static_cast<int32_t>(c.packed)), c.expected) << std::hex << c.packed;
  }
}

TEST(Dates, DosToUnixIgnoresTheTimeZone) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(DateDos2Unix(0x3CCF6DAF), 1276609530);
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ must not come back as an empty one, which means UTC rather than the system's
    // zone.
    unsetenv("TZ");
  }
  tzset();
}

// Seconds are stored halved: 59 and 58 both become 29.
TEST(Dates, PackDosKeepsTheEvenSecondBelow) {
  int32_t odd = PackDos(2010, 6, 15, 23, 59, 59);
  int32_t even = PackDos(2010, 6, 15, 23, 59, 58);
  EXPECT_EQ(odd, even);
  EXPECT_EQ(static_cast<uint32_t>(PackDos(2010, 6, 15, 13, 45, 30)), 0x3CCF6DAFu);
}

TEST(Dates, CurDateDosIsLocalTime) {
  time_t before = time(nullptr);
  int32_t packed = CurDateDos();
  struct tm local {};
  localtime_r(&before, &local);
  // Unsigned, so that the shift brings in zeros even from 2044 on, when the year (64 << 25) sets
  // the top bit.
  auto v = static_cast<uint32_t>(packed);
  EXPECT_EQ(static_cast<int>(v >> 25) + 1980, local.tm_year + 1900);
  EXPECT_EQ(static_cast<int>((v >> 21) & 0xF), local.tm_mon + 1);
}

}  // namespace
}  // namespace upgrade
