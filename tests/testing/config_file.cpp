#include "tests/testing/config_file.h"

namespace upgrade::testing {

ByteVec MakeConfig(const std::string& version, const std::string& data_path,
                   const std::string& system_path) {
  ByteVec rec(kConfigSize);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>((i * 31 + 7) | 0x80);
  // The bytes behind each string stay patterned: only the length byte and the characters change.
  PutString(rec, 0, version);
  PutString(rec, 17, system_path);
  PutString(rec, 98, data_path);
  return rec;
}

}  // namespace upgrade::testing
