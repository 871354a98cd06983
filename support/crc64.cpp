#include "support/crc64.h"

#include <array>
#include <cstddef>

#include "support/le.h"

namespace upgrade {

static_assert(kCrc64Table[1] == 0x7AD870C830358979ULL);
static_assert(kCrc64Table[128] == 0x95AC9329AC4BC9B5ULL);
static_assert(kCrc64Table[255] == 0x29B7D047EFEC8728ULL);

namespace {

// Sixteen bytes a step ("slicing by 16"): row k gives what a byte does to the CRC when k more
// bytes follow it, so that the sixteen lookups of a block are independent of one another and the
// processor does them side by side, where the byte-wise loop waits for each lookup before the
// next. The digests of every file a run keeps and leaves go through here: some hundreds of
// megabytes a run.
constexpr size_t kSlices = 16;
using SliceTables = std::array<std::array<uint64_t, 256>, kSlices>;

constexpr SliceTables MakeSlices() {
  SliceTables t{};
  t[0] = kCrc64Table;
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint64_t c = t[k - 1][i];
      t[k][i] = (c >> 8) ^ kCrc64Table[c & 0xFF];
    }
  }
  return t;
}

constexpr SliceTables kSlice = MakeSlices();

}  // namespace

uint64_t CRC64(uint64_t crc, const void* data, uint32_t count) {
  if (data == nullptr) return ~uint64_t{0};
  const auto* p = static_cast<const uint8_t*>(data);
  const auto step = [](uint64_t c, uint8_t b) { return (c >> 8) ^ kCrc64Table[(c ^ b) & 0xFF]; };
  while (count >= kSlices) {
    const uint64_t a = crc ^ GetLE64(p);
    const uint64_t b = GetLE64(p + 8);
    crc = kSlice[15][a & 0xFF] ^ kSlice[14][(a >> 8) & 0xFF] ^ kSlice[13][(a >> 16) & 0xFF] ^
          kSlice[12][(a >> 24) & 0xFF] ^ kSlice[11][(a >> 32) & 0xFF] ^
          kSlice[10][(a >> 40) & 0xFF] ^ kSlice[9][(a >> 48) & 0xFF] ^ kSlice[8][a >> 56] ^
          kSlice[7][b & 0xFF] ^ kSlice[6][(b >> 8) & 0xFF] ^ kSlice[5][(b >> 16) & 0xFF] ^
          kSlice[4][(b >> 24) & 0xFF] ^ kSlice[3][(b >> 32) & 0xFF] ^ kSlice[2][(b >> 40) & 0xFF] ^
          kSlice[1][(b >> 48) & 0xFF] ^ kSlice[0][b >> 56];
    p += kSlices;
    count -= static_cast<uint32_t>(kSlices);
  }
  while (count-- > 0) crc = step(crc, *p++);
  return crc;
}

int64_t StringCRC64(std::string_view text) {
  return static_cast<int64_t>(CRC64(~uint64_t{0}, text.data() == nullptr ? "" : text.data(),
                                    static_cast<uint32_t>(text.size())));
}

}  // namespace upgrade
