/*
 * Helpers that work on text byte by byte: they change case, strip padding, read numbers, escape
 * text for a terminal and word a duration. The number reader strips spaces first, then takes sign,
 * base mark and digits in that order. The escaper walks the text once and measures each character
 * from byte 0x80 up, so that it copies well-formed ones whole and treats broken ones a byte at a
 * time. No state is shared between calls.
 */
#include "support/strings.h"

#include <limits>

namespace upgrade {

std::string StrUpper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - ('a' - 'A'));
  }
  return out;
}

std::string StrStripL(std::string_view text, char c) {
  size_t i = 0;
  while (i < text.size() && text[i] == c) ++i;
  return std::string(text.substr(i));
}

std::string StrStripR(std::string_view text, char c) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == c) --n;
  return std::string(text.substr(0, n));
}

std::string StrStripB(std::string_view text, char c) {
  return StrStripR(StrStripL(text, c), c);
}

namespace {

// Gives 99 for a byte that is no hex digit. That is above every base used, so the caller's one
// test against the base refuses it along with digits such as 8 in octal.
int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return 99;
}

}  // namespace

// A result of 0 means either a real zero or a refused text. The sign comes before the base mark:
// "-$10" gives -16, while "$-10" gives 0.
int64_t StrS2I(std::string_view text) {
  const std::string s = StrStripB(text, ' ');
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < s.size()) {
    char mark = s[i];
    if (mark == '$' || mark == 'x' || mark == 'X') {
      base = 16;
      ++i;
    } else if (mark == '%') {
      base = 2;
      ++i;
    } else if (mark == '&') {
      base = 8;
      ++i;
    } else if (mark == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return 0;

  // A decimal value must fit the signed range, which reaches one further below zero. The other
  // bases may fill all 64 bits, so "$FFFFFFFFFFFFFFFF" gives -1.
  const uint64_t limit = base != 10 ? std::numeric_limits<uint64_t>::max()
                         : negative ? uint64_t{1} << 63
                                    : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\0') break;
    unsigned digit = static_cast<unsigned>(DigitValue(s[i]));
    if (digit >= base) return 0;
    // Tested before the multiplication, which could wrap. With the limit 9223372036854775807, a
    // magnitude of 922337203685477580 still takes the digit 7 but not 8.
    if (magnitude > (limit - digit) / base) return 0;
    magnitude = magnitude * base + digit;
  }
  // Negated while unsigned, so that a magnitude of 2^63 becomes the lowest int64_t without signed
  // overflow.
  if (negative) magnitude = ~magnitude + 1;
  return static_cast<int64_t>(magnitude);
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text` (2 to 4 bytes), or 0 when
// its first byte starts none.
size_t Utf8Length(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty, as its first byte is read unchecked.
  const unsigned char lead = at(0);
  size_t length = 0;
  // Bounds for the second byte only, which some first bytes narrow; later bytes may be anything
  // from 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  }
  if (length == 0 || text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

void PutEscaped(std::string& out, unsigned char byte) {
  constexpr const char* kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string Escaped(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool control = (byte < 0x20 && !(keep_line_ends && byte == '\n')) || byte == 0x7F;
      if (control) {
        PutEscaped(out, byte);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    const size_t length = Utf8Length(text.substr(i));
    // U+0080 to U+009F: the C1 controls, C2 80 to C2 9F in UTF-8.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (c1) {
      PutEscaped(out, byte);
      PutEscaped(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    // Only this one byte is consumed and the next is judged afresh: E2 82 at the end of the text
    // keeps E2 and writes 82 as \x82.
    if (length == 0) {
      // A lone byte of 0x80 to 0x9F is a C1 control to a terminal that reads bytes; any other
      // byte of another encoding is kept.
      if (byte <= 0x9F) {
        PutEscaped(out, byte);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string DurationText(double seconds) {
  // The negated test also catches NaN, for which the comparison is false and the cast below would
  // be undefined.
  if (!(seconds >= 0.5)) return "less than a second";
  // Rounded before the unit is chosen, so 59.6 gives "1 min 0 s" and not "60 s".
  const auto whole = static_cast<uint64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  }
  // Leftover seconds are dropped, not rounded: 7859 gives "2 h 10 min".
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace upgrade
