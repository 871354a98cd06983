// Conversions between DOS packed date-times, Unix seconds, Julian day numbers and MM/DD/YY
// strings. All but CurDateDos are pure: no clock and no time zone; calendar fields are counted
// as they stand.
#pragma once

#include <cstdint>
#include <string_view>

namespace upgrade {

struct DateTime {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};

// Julian day number of a proleptic Gregorian date; days and months out of range run on.
void DateG2J(int32_t year, int32_t month, int32_t day, int32_t& julian);
// The current local date and time, packed DOS style.
int32_t CurDateDos();
// Packs a local calendar time (struct tm fields) DOS style; split out of CurDateDos for tests.
int32_t PackDos(int year, int month, int day, int hour, int minute, int second);
// Julian day number of an MM/DD/YY string; 0 when month, day and year all read as 0.
int32_t DateStr2Julian(std::string_view date);
// Month 1 to 12 and day 1 to 31; the year is not looked at.
bool DateValid(std::string_view date);
int32_t DateDT2Unix(const DateTime& dt);
int32_t DateDos2Unix(int32_t packed);

}  // namespace upgrade
