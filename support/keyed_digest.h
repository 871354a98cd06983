// A keyed digest (HMAC-SHA-256) of a stream of bytes, fed piece by piece in order, with the count
// of bytes fed. It holds a few hundred bytes whatever the length of the stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/byte_sink.h"
#include "support/platform/crypto.h"

namespace upgrade {

class KeyedDigest final : public ByteSink {
 public:
  using Key = std::array<uint8_t, 32>;
  using Mac = HmacSha256::Mac;

  // A key from the system's secure random source, none if it fails.
  static std::optional<Key> DrawKey();

  explicit KeyedDigest(const Key& key) : hmac_(key) {}

  void Take(const uint8_t* data, size_t size) override;
  uint64_t bytes() const { return bytes_; }
  // The digest of everything fed; none if any step of it failed. Called once.
  std::optional<Mac> Finish();

 private:
  HmacSha256 hmac_;
  uint64_t bytes_ = 0;
};

// Whether two digests are equal, in a time that does not tell where they differ.
bool SameMac(const KeyedDigest::Mac& a, const KeyedDigest::Mac& b);

}  // namespace upgrade
