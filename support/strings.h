// Byte-string helpers: no character set, no locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace upgrade {

// `text` as a terminal may show it: every control character (the bytes 0 to 31 and 127, and
// the C1 controls U+0080 to U+009F, as UTF-8 or as lone bytes) is written as \xNN, one for each
// of its bytes, so that bytes from the data (a base's FileName, a path) can neither move the
// cursor nor start an escape sequence. Everything else, backslashes and bytes of other
// encodings included, is kept. With `keep_line_ends`, '\n' is kept too (text of many lines).
std::string Escaped(std::string_view text, bool keep_line_ends = false);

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
