/*
 * Builds the record a test expects from rows of carried fields and computed bytes, and names the
 * first place where two records differ. Offsets and sizes are used unchecked, so the rows must fit
 * both records.
 */
#include "tests/testing/expected_record.h"

#include <algorithm>
#include <cstdio>

namespace upgrade::testing {

ByteVec ExpectedRecord(const ByteVec& old_rec, size_t new_size, std::span<const Carry> carries,
                       std::initializer_list<Computed> computed) {
  ByteVec out(new_size, 0);
  for (const Carry& c : carries) {
    if (c.to_cap == 0) {
      std::copy_n(old_rec.begin() + static_cast<std::ptrdiff_t>(c.from), c.size,
                  out.begin() + static_cast<std::ptrdiff_t>(c.to));
      continue;
    }
    // A length byte of 200 with an old capacity of 30 and a new one of 20 gives 20.
    const size_t length = std::min({size_t{old_rec[c.from]}, c.size, c.to_cap});
    out[c.to] = static_cast<uint8_t>(length);
    std::copy_n(old_rec.begin() + static_cast<std::ptrdiff_t>(c.from + 1), length,
                out.begin() + static_cast<std::ptrdiff_t>(c.to + 1));
  }
  // Laid over the carried fields, so computed bytes win where the two overlap.
  for (const Computed& c : computed) {
    std::copy(c.bytes.begin(), c.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(c.offset));
  }
  return out;
}

ByteVec Le32(int64_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::string FirstDifference(const ByteVec& got, const ByteVec& expected) {
  const size_t common = std::min(got.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (got[i] == expected[i]) continue;
    char text[64];
    std::snprintf(text, sizeof text, "offset %zu: 0x%02X, expected 0x%02X", i, got[i], expected[i]);
    return text;
  }
  // Reached only when the shorter one equals the start of the longer one.
  if (got.size() != expected.size()) {
    return std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
  }
  return "";
}

}  // namespace upgrade::testing
