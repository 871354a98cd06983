// The record a conversion must write, built by the tests from their own copy of the record
// tables, and a comparison that names the first byte that differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

// One row of a record table: `size` bytes carried as they are from offset `from` of the old
// record to offset `to` of the new one; or, with `to_cap` set, a string: its length byte cut to
// the old capacity `size` and the new capacity `to_cap`, and that many characters. The stale
// characters behind a string's length are not carried.
struct Carry {
  size_t from;
  size_t to;
  size_t size;
  size_t to_cap = 0;
};

// Bytes the conversion computes (a date, a count, a constant), at their offset in the new record.
struct Computed {
  size_t offset;
  ByteVec bytes;
};

// The new record: the carried fields, then the computed bytes, zero everywhere else.
ByteVec ExpectedRecord(const ByteVec& old_rec, size_t new_size, std::span<const Carry> carries,
                       std::initializer_list<Computed> computed = {});

// The low 32 bits of a value as the records store them, least significant byte first.
ByteVec Le32(int64_t value);

// "" when the two are equal; otherwise where they first differ ("offset 12: 0x05, expected
// 0x00") or that their sizes differ, so that a failure names the field rather than two dumps.
std::string FirstDifference(const ByteVec& got, const ByteVec& expected);

}  // namespace upgrade::testing
