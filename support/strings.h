// Byte-string helpers: no character set, no locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace upgrade {

// Upper-cases 'a' to 'z' only; every other byte is kept.
std::string StrUpper(std::string_view text);
// Remove every leading (L), trailing (R) or both (B) occurrence of `c`.
std::string StrStripL(std::string_view text, char c);
std::string StrStripR(std::string_view text, char c);
std::string StrStripB(std::string_view text, char c);
// Reads a signed whole number with an optional sign and base mark ($, x, X, 0x, 0X: 16; %: 2;
// &: 8). Yields 0 for every text that is not such a number, or whose value does not fit.
int64_t StrS2I(std::string_view text);

// A time for people, rounded to the second: "less than a second", "12 s", "3 min 5 s",
// "2 h 10 min".
std::string DurationText(double seconds);

}  // namespace upgrade
