// A keyed digest (HMAC-SHA-256) of a stream of bytes, fed piece by piece in order, with the count
// of bytes fed. It holds a few hundred bytes whatever the length of the stream.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/byte_sink.h"

namespace upgrade {

class KeyedDigest final : public ByteSink {
 public:
  using Key = std::array<uint8_t, 32>;
  using Mac = std::array<uint8_t, 32>;

  // A key from the secure random source (OpenSSL's private generator), none if it fails.
  static std::optional<Key> DrawKey();

  explicit KeyedDigest(const Key& key);
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  void Take(const uint8_t* data, size_t size) override;
  uint64_t bytes() const { return bytes_; }
  // The digest of everything fed; none if any step of it failed. Called once.
  std::optional<Mac> Finish();

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  uint64_t bytes_ = 0;
  bool ok_ = false;
};

// Whether two digests are equal, in a time that does not tell where they differ.
bool SameMac(const KeyedDigest::Mac& a, const KeyedDigest::Mac& b);

}  // namespace upgrade
