/*
 * Writers append to the caller's string; readers parse at a cursor that moves only once a whole
 * line has matched, so after a false the caller can try another reader at the same place.
 */
#include "driver/record_text.h"

namespace upgrade {

void PutText(std::string& out, const char* tag, const std::string& value) {
  out += tag;
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

void PutNumbers(std::string& out, const char* word, std::initializer_list<uint64_t> numbers) {
  out += word;
  for (const uint64_t n : numbers) out += ' ' + std::to_string(n);
  out += '\n';
}

// Reads `tag` " " length ":" value "\n" at `*at`.
bool GetText(const std::string& in, size_t* at, std::string* tag, std::string* value) {
  const size_t space = in.find(' ', *at);
  if (space == std::string::npos) return false;
  *tag = in.substr(*at, space - *at);
  const size_t colon = in.find(':', space);
  // One to five digits, so the sum below cannot overflow.
  if (colon == std::string::npos || colon == space + 1 || colon - space > 6) return false;
  size_t length = 0;
  for (size_t i = space + 1; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    length = length * 10 + static_cast<size_t>(in[i] - '0');
  }
  // The length alone ends the value, so it may itself hold newlines: "t 3:a\nb\n" yields "a\nb".
  if (colon + 1 + length >= in.size() || in[colon + 1 + length] != '\n') return false;
  *value = in.substr(colon + 1, length);
  *at = colon + 2 + length;
  return true;
}

// Reads `word` followed by `count` decimal numbers, each after one space, and "\n" at `*at`.
bool GetNumbers(const std::string& in, size_t* at, const std::string& word, size_t count,
                uint64_t* numbers) {
  // `*at` may equal the size but not exceed it, or compare throws.
  if (in.compare(*at, word.size(), word) != 0) return false;
  size_t i = *at + word.size();
  for (size_t n = 0; n < count; ++n) {
    if (i >= in.size() || in[i] != ' ') return false;
    ++i;
    const size_t first = i;
    uint64_t value = 0;
    for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; ++i) {
      const auto digit = static_cast<uint64_t>(in[i] - '0');
      // Tests before multiplying: after 1844674407370955161 a 5 still fits, a 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (i == first || i - first > 20) return false;
    // A later failure leaves the numbers stored so far in the caller's array.
    numbers[n] = value;
  }
  if (i >= in.size() || in[i] != '\n') return false;
  *at = i + 1;
  return true;
}

}  // namespace upgrade
