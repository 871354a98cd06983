#include "tests/testing/config_file.h"

#include <algorithm>
#include <cstddef>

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

std::string VersionOf(const ByteVec& config) {
  if (config.empty()) return "";
  // A file cut short ends the string where its bytes end.
  const size_t len = std::min<size_t>({config[0], 8, config.size() - 1});
  return std::string(config.begin() + 1, config.begin() + 1 + static_cast<std::ptrdiff_t>(len));
}

}  // namespace upgrade::testing
