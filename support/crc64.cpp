#include "support/crc64.h"

#include "support/le.h"

namespace upgrade {

static_assert(kCrc64Table[1] == 0x7AD870C830358979ULL);
static_assert(kCrc64Table[128] == 0x95AC9329AC4BC9B5ULL);
static_assert(kCrc64Table[255] == 0x29B7D047EFEC8728ULL);

uint64_t CRC64(uint64_t crc, const void* data, uint32_t count) {
  if (data == nullptr) return ~uint64_t{0};
  const auto* p = static_cast<const uint8_t*>(data);
  const auto step = [](uint64_t c, uint8_t b) { return (c >> 8) ^ kCrc64Table[(c ^ b) & 0xFF]; };
  // Eight bytes a pass: one load, then the same table step per byte.
  while (count >= 8) {
    uint64_t word = GetLE64(p);
    crc = step(crc, static_cast<uint8_t>(word));
    crc = step(crc, static_cast<uint8_t>(word >> 8));
    crc = step(crc, static_cast<uint8_t>(word >> 16));
    crc = step(crc, static_cast<uint8_t>(word >> 24));
    crc = step(crc, static_cast<uint8_t>(word >> 32));
    crc = step(crc, static_cast<uint8_t>(word >> 40));
    crc = step(crc, static_cast<uint8_t>(word >> 48));
    crc = step(crc, static_cast<uint8_t>(word >> 56));
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = step(crc, *p++);
  return crc;
}

int64_t StringCRC64(std::string_view text) {
  return static_cast<int64_t>(CRC64(~uint64_t{0}, text.data() == nullptr ? "" : text.data(),
                                    static_cast<uint32_t>(text.size())));
}

}  // namespace upgrade
