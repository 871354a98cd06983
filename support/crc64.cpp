#include "support/crc64.h"

#include <array>
#include <cstddef>

#include "support/le.h"

namespace upgrade {

static_assert(kCrc64Table[1] == 0x7AD870C830358979ULL);
static_assert(kCrc64Table[128] == 0x95AC9329AC4BC9B5ULL);
static_assert(kCrc64Table[255] == 0x29B7D047EFEC8728ULL);

namespace {

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes, so that the eight
// bytes of a word take eight independent look-ups in place of eight steps one after another. The
// result is the byte-at-a-time CRC's, bit for bit.
constexpr std::array<std::array<uint64_t, 256>, 8> MakeSlices() {
  std::array<std::array<uint64_t, 256>, 8> t{};
  t[0] = kCrc64Table;
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ kCrc64Table[t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr std::array<std::array<uint64_t, 256>, 8> kSlices = MakeSlices();

}  // namespace

uint64_t CRC64(uint64_t crc, const void* data, uint32_t count) {
  if (data == nullptr) return ~uint64_t{0};
  const auto* p = static_cast<const uint8_t*>(data);
  while (count >= 8) {
    const uint64_t c = crc ^ GetLE64(p);
    crc = kSlices[7][c & 0xFF] ^ kSlices[6][(c >> 8) & 0xFF] ^ kSlices[5][(c >> 16) & 0xFF] ^
          kSlices[4][(c >> 24) & 0xFF] ^ kSlices[3][(c >> 32) & 0xFF] ^
          kSlices[2][(c >> 40) & 0xFF] ^ kSlices[1][(c >> 48) & 0xFF] ^ kSlices[0][c >> 56];
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = (crc >> 8) ^ kCrc64Table[(crc ^ *p++) & 0xFF];
  return crc;
}

int64_t StringCRC64(std::string_view text) {
  return static_cast<int64_t>(CRC64(~uint64_t{0}, text.data() == nullptr ? "" : text.data(),
                                    static_cast<uint32_t>(text.size())));
}

}  // namespace upgrade
