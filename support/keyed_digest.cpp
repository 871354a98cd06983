#include "support/keyed_digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace upgrade {

std::optional<KeyedDigest::Key> KeyedDigest::DrawKey() {
  Key key{};
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

KeyedDigest::KeyedDigest(const Key& key) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // The context keeps its own reference to the algorithm.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac != nullptr) ctx_ = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);
  ok_ = ctx_ != nullptr && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
}

KeyedDigest::~KeyedDigest() {
  EVP_MAC_CTX_free(ctx_);
}

void KeyedDigest::Take(const uint8_t* data, size_t size) {
  bytes_ += size;
  if (ok_ && size > 0) ok_ = EVP_MAC_update(ctx_, data, size) == 1;
}

std::optional<KeyedDigest::Mac> KeyedDigest::Finish() {
  Mac mac{};
  size_t len = 0;
  if (!ok_ || EVP_MAC_final(ctx_, mac.data(), &len, mac.size()) != 1 || len != mac.size()) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;  // a second call has nothing left to finish
  return mac;
}

bool SameMac(const KeyedDigest::Mac& a, const KeyedDigest::Mac& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace upgrade
