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

int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return 99;
}

}  // namespace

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

  const uint64_t limit = base != 10 ? std::numeric_limits<uint64_t>::max()
                         : negative ? uint64_t{1} << 63
                                    : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\0') break;
    unsigned digit = static_cast<unsigned>(DigitValue(s[i]));
    if (digit >= base) return 0;
    if (magnitude > (limit - digit) / base) return 0;
    magnitude = magnitude * base + digit;
  }
  if (negative) magnitude = ~magnitude + 1;
  return static_cast<int64_t>(magnitude);
}

std::string DurationText(double seconds) {
  if (!(seconds >= 0.5)) return "less than a second";
  const auto whole = static_cast<uint64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  }
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace upgrade
