/*
 * Reads and writes length-prefixed string fields in records held in memory and runs tables of
 * moves from an old record to a new one, with no offset checked here, so each field and move must
 * already lie inside its record.
 */
#include "support/record.h"

#include <algorithm>
#include <cstring>

namespace upgrade {

std::string GetStr(ConstBytes rec, StrField f) {
  uint32_t len = std::min<uint32_t>(rec[f.offset], f.cap);
  return std::string(reinterpret_cast<const char*>(rec.data() + f.offset + 1), len);
}

void PutStr(Bytes rec, StrField f, std::string_view value) {
  size_t len = std::min<size_t>(value.size(), f.cap);
  rec[f.offset] = static_cast<uint8_t>(len);
  std::memcpy(rec.data() + f.offset + 1, value.data(), len);
}

void ApplyMoves(std::span<const Move> moves, ConstBytes old_rec, Bytes out) {
  for (const Move& m : moves) {
    const uint8_t* src = old_rec.data() + m.from;
    uint8_t* dst = out.data() + m.to;
    switch (m.kind) {
      case Move::Kind::kRaw:
        std::memcpy(dst, src, m.size);
        break;
      case Move::Kind::kStr: {
        // A length byte of 200 in an old field of 40 that goes to a new one of 30 gives 30, so
        // neither field is overrun.
        uint32_t len = std::min({static_cast<uint32_t>(src[0]), m.size, m.to_size});
        dst[0] = static_cast<uint8_t>(len);
        std::memcpy(dst + 1, src + 1, len);
        break;
      }
      case Move::Kind::kWiden:
        // Little-endian: the low bytes come first, the high bytes stay zero.
        std::memcpy(dst, src, m.size);
        // Needs to_size of at least size, which MovesFit checks: the unsigned difference would
        // otherwise wrap to a huge count.
        std::memset(dst + m.size, 0, m.to_size - m.size);
        break;
    }
  }
}

}  // namespace upgrade
