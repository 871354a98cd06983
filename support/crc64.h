// CRC-64 with the polynomial 0xAD93D23594C935A9, reflected, no final inversion. Fed with a
// running value of all ones it gives the keys of the file-list indexes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace upgrade {

namespace crc64_detail {
constexpr uint64_t kReflectedPoly = 0x95AC9329AC4BC9B5ULL;

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kReflectedPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace crc64_detail

// Computed by the compiler: the table is constant data in the binary.
inline constexpr std::array<uint64_t, 256> kCrc64Table = crc64_detail::MakeTable();

// Continues `crc` over `count` bytes at `data`; a null `data` gives all ones. Feeding a run of
// bytes in pieces, each call's result the next call's `crc`, equals one call over the run.
uint64_t CRC64(uint64_t crc, const void* data, uint32_t count);

// CRC64 from all ones over the characters of a string (not its length byte), as int64.
int64_t StringCRC64(std::string_view text);

}  // namespace upgrade
