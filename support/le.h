// Little-endian reads and writes of fixed-width integers. Every multi-byte value in the data
// files goes through these, so the program never depends on the host's byte order or on
// unaligned pointer casts.
#pragma once

#include <cstdint>

namespace upgrade {

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, static_cast<uint32_t>(v));
  PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t GetLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t GetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}

// Signed views of the same bits (two's complement).
inline int32_t GetLEI32(const uint8_t* p) {
  return static_cast<int32_t>(GetLE32(p));
}
inline void PutLEI32(uint8_t* p, int32_t v) {
  PutLE32(p, static_cast<uint32_t>(v));
}
inline int64_t GetLEI64(const uint8_t* p) {
  return static_cast<int64_t>(GetLE64(p));
}
inline void PutLEI64(uint8_t* p, int64_t v) {
  PutLE64(p, static_cast<uint64_t>(v));
}

}  // namespace upgrade
