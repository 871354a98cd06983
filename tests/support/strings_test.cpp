/*
 * Checks the text helpers for upper case, control characters shown as bytes, stripping, numbers
 * read from text and durations in words. Most tests are tables of input and expected output run by
 * one loop, so a new case is one more row. Texts with a NUL inside carry the s suffix, since a
 * plain literal would end at the NUL.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace upgrade {
namespace {

using namespace std::string_literals;

// '{' is the character right after 'z', so it catches a range that is one too long; the byte 0xE9
// is outside ASCII and must stay as it is.
TEST(Strings, UpperChangesOnlyAsciiLetters) {
  EXPECT_EQ(StrUpper("abz{\xE9"), "ABZ{\xE9");
  EXPECT_EQ(StrUpper(""), "");
  EXPECT_EQ(StrUpper("readme.txt"), "README.TXT");
}

TEST(Strings, EscapedShowsEveryControlCharacterAsItsBytes) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text", "/bbs/msgs/general.jlr", "/bbs/msgs/general.jlr"},
      {"an escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"a title sequence ended by BEL", "\x1b]0;x\x07", "\\x1b]0;x\\x07"},
      {"line end, return, tab, NUL", "a\nb\rc\td\0e"s, "a\\x0ab\\x0dc\\x09d\\x00e"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"CSI as UTF-8 (U+009B)",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b"
       "2J"},
      {"CSI as a lone byte",
       "a\x9b"
       "2J",
       "a\\x9b"
       "2J"},
      {"UTF-8 letters and symbols", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"U+00A0, the first character past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
      {"a byte of another code page above the C1 range", "\xb5rea", "\xb5rea"},
      {"a UTF-8 character cut short", "\xe2\x82", "\xe2\\x82"},
      {"a backslash stays one", "a\\x41", "a\\x41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.shown) << c.what;
  }
  // With line ends kept, '\n' passes through while ESC is still shown as its bytes.
  EXPECT_EQ(Escaped("one\ntwo\x1b\n", /*keep_line_ends=*/true), "one\ntwo\\x1b\n");
}

TEST(Strings, Strip) {
  EXPECT_EQ(StrStripB("xxaxbxx", 'x'), "axb");
  EXPECT_EQ(StrStripB("xxx", 'x'), "");
  EXPECT_EQ(StrStripB("", 'x'), "");
  EXPECT_EQ(StrStripL("xxaxx", 'x'), "axx");
  EXPECT_EQ(StrStripR("xxaxx", 'x'), "xxa");
}

TEST(Strings, S2I) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  // Text that is not wholly a number gives 0, the same as "0" does. Hexadecimal may use all 64
  // bits, so sixteen F digits give -1, while a decimal past the int64_t range gives 0. A NUL ends
  // the number: 12 is read from the last row.
  const Case cases[] = {
      {" 42 ", 42},
      {"\t42", 42},
      {"42\t", 0},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"12a", 0},
      {"1 2", 0},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"$", 0},
      {"0x", 0},
      {"$1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"x10", 16},
      {"%101", 5},
      {"%102", 0},
      {"&17", 15},
      {"&18", 0},
      {"-$10", -16},
      {"-42", -42},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$10000000000000000", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"12\0x"s, 12},
  };
  for (const Case& c : cases) EXPECT_EQ(StrS2I(c.text), c.expected) << "'" << c.text << "'";
}

TEST(DurationText, RoundsToTheSecondInTheLargestUnitsThatFit) {
  // Rounding comes before the choice of units: 59.5 becomes 60 and so "1 min 0 s". From an hour on
  // the seconds are dropped: 7830 is 2 h, 10 min and 30 s, shown as "2 h 10 min".
  const std::pair<double, const char*> cases[] = {
      {0, "less than a second"},
      {0.49, "less than a second"},
      {0.5, "1 s"},
      {59.4, "59 s"},
      {59.5, "1 min 0 s"},
      {185, "3 min 5 s"},
      {3599, "59 min 59 s"},
      {3600, "1 h 0 min"},
      {7830, "2 h 10 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

}  // namespace
}  // namespace upgrade
