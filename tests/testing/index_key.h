// The key of a name in a file-list index, computed bit by bit from the CRC-64 polynomial: a
// second implementation beside the program's table, so that a test of the keys does not check
// the program against itself.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade::testing {

// CRC-64 (reflected polynomial 0x95AC9329AC4BC9B5, from all ones, no final inversion) over the
// name in upper case.
inline uint64_t IndexKey(const std::string& name) {
  uint64_t crc = ~uint64_t{0};
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
  }
  return crc;
}

}  // namespace upgrade::testing
