/*
 * Feeds bytes to an HMAC while counting them, and reports failure as an empty optional.
 */
#include "support/keyed_digest.h"

namespace upgrade {

std::optional<KeyedDigest::Key> KeyedDigest::DrawKey() {
  Key key{};
  // The key starts zeroed, so a failed draw must not return it.
  if (!SecureRandom(key)) return std::nullopt;
  return key;
}

void KeyedDigest::Take(const uint8_t* data, size_t size) {
  bytes_ += size;
  hmac_.Update({data, size});
}

std::optional<KeyedDigest::Mac> KeyedDigest::Finish() {
  Mac mac{};
  if (!hmac_.Finish(mac)) return std::nullopt;
  return mac;
}

bool SameMac(const KeyedDigest::Mac& a, const KeyedDigest::Mac& b) {
  return SameBytes(a, b);
}

}  // namespace upgrade
